/*
 * Checks the sentences people read and the rules behind them: how answers become errors, how
 * addresses are labelled and trimmed, how paths are escaped, and how request outcomes open and
 * close an outage. Many texts are compared whole, so new wording in the client needs a change
 * here. The outage tests feed in made-up start times and clock snapshots instead of sending
 * requests. One address leads to one shared record, so each of them uses its own host name.
 */
#include "client/client_error.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/testing/temp.h"
#include "client/api_client.h"
#include "client/path.h"
#include "client/reachability.h"

namespace olva::client {
namespace {

TEST(ClientError, EveryVariantWritesItsSentence) {
  struct Case {
    ClientError error;
    std::string text;
  };
  // The three timeouts cover both endings: GET and HEAD stop at the limit, POST adds the warning
  // about the server's state.
  const Case cases[] = {
      {ClientError::no_capacity("all seats are taken"), "all seats are taken"},
      {ClientError::api(404, "no such org"), "no such org"},
      {ClientError::not_signed_in(),
       "this machine is not signed in to Olva: run `olva account login` to sign it in"},
      {ClientError::presence_cancelled(), "cancelled: nobody confirmed they were here"},
      {ClientError::account_locked(), "locked: run `olva account unlock`"},
      {ClientError::no_working_unlock(), "this account has no way to unlock that works here"},
      {ClientError::key_history("the global log", "key log: the log has a gap"),
       "the key history for the global log does not verify: key log: the log has a gap"},
      {ClientError::cannot_connect("127.0.0.1:8443", "the connection was refused"),
       "Cannot connect to 127.0.0.1:8443: the connection was refused"},
      {ClientError::timed_out("https://api.test/v1/whoami", "GET", 30),
       "https://api.test/v1/whoami did not complete within 30s."},
      {ClientError::timed_out("https://api.test/v1/orgs", "POST", 300),
       "https://api.test/v1/orgs did not complete within 300s. The operation may have completed on the "
       "server; check its current state before retrying"},
      {ClientError::timed_out("https://api.test/x", "HEAD", 5), "https://api.test/x did not complete within 5s."},
      {ClientError::stream_quiet("https://api.test"),
       "the stream from https://api.test went quiet: a dead connection rather than an idle one"},
      {ClientError::body_cut_off("https://api.test"),
       "the response from https://api.test was cut off: the connection was dropped"},
      {ClientError::unreadable("https://api.test/v1/keylog", "missing field `seq` at line 1 column 2"),
       "https://api.test/v1/keylog answered with something this client cannot read: missing field `seq` at "
       "line 1 column 2"},
      {ClientError::http_refused("builder error"), "builder error"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.describe(), c.text);
  EXPECT_TRUE(ClientError::scoped_device().describe().starts_with(
      "this machine was admitted scoped to one organization, so it holds no master key"));
  EXPECT_TRUE(account_identity_required().describe().starts_with("acting as a member here needs the account identity"));
  EXPECT_EQ(account_identity_required().status, 403);
}

TEST(ClientError, ErrorAnswersBecomeApiOrNoCapacity) {
  struct Case {
    std::uint16_t status;
    std::string body;
    ClientErrorKind kind;
    std::string text;
  };
  const std::string addr = "https://api.test/v1/x";
  // One character over the limit of 300, so the expected text has 300 letters and "...".
  const std::string long_body(301, 'a');
  // Becomes 300 characters in 600 bytes, which must pass uncut; a limit counted in bytes would
  // fail here.
  std::string multibyte;
  for (int i = 0; i < 300; ++i) multibyte += "\xC3\xA9";  // é
  // The body must be an object with a string under exactly "error": a number, "message" and
  // "Error" all lead to the raw text. The value of "error" keeps its outer spaces, while a raw
  // body is trimmed. In the last row C0 80 gives two replacement characters and ED A0 80 three, as
  // neither C0 nor ED A0 can begin a valid sequence.
  const Case cases[] = {
      {503, R"({"code":"no_capacity","error":"full for now"})", ClientErrorKind::NoCapacity, "full for now"},
      {503, R"({"code":"no_capacity","error":7})", ClientErrorKind::Api,
       R"(HTTP 503 Service Unavailable: {"code":"no_capacity","error":7})"},
      {500, R"({"code":"no_capacity","error":"x"})", ClientErrorKind::Api, "x"},
      {404, R"({"error":"  no such org "})", ClientErrorKind::Api, "  no such org "},
      {404, R"({"message":"no such org"})", ClientErrorKind::Api, R"(HTTP 404 Not Found: {"message":"no such org"})"},
      {404, R"({"Error":"x"})", ClientErrorKind::Api, R"(HTTP 404 Not Found: {"Error":"x"})"},
      {500, "  oops \n", ClientErrorKind::Api, "HTTP 500 Internal Server Error: oops"},
      {502, "", ClientErrorKind::Api, "HTTP 502 Bad Gateway from " + addr},
      {502, " \n\t ", ClientErrorKind::Api, "HTTP 502 Bad Gateway from " + addr},
      {599, "busy", ClientErrorKind::Api, "HTTP 599 <unknown status code>: busy"},
      {400, long_body, ClientErrorKind::Api, "HTTP 400 Bad Request: " + std::string(300, 'a') + "..."},
      {400, std::string(300, 'b'), ClientErrorKind::Api, "HTTP 400 Bad Request: " + std::string(300, 'b')},
      {400, multibyte, ClientErrorKind::Api, "HTTP 400 Bad Request: " + multibyte},
      {400, "[\"error\"]", ClientErrorKind::Api, "HTTP 400 Bad Request: [\"error\"]"},
      // Ill-formed bytes: one U+FFFD for each maximal ill-formed part, as Unicode decoders do.
      {500, "bad \xC0\x80 \xED\xA0\x80", ClientErrorKind::Api,
       "HTTP 500 Internal Server Error: bad \uFFFD\uFFFD \uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    ClientError e = api_error_from_response(c.status, c.body, addr);
    EXPECT_EQ(e.kind, c.kind) << c.body;
    EXPECT_EQ(e.describe(), c.text) << c.body;
    // NoCapacity carries no status, so the number is checked for Api alone.
    if (e.kind == ClientErrorKind::Api) {
      EXPECT_EQ(e.status, c.status);
    }
  }
}

TEST(ClientError, ServerLabels) {
  // A default port disappears with its colon, an IPv6 host keeps its brackets, and a path is
  // dropped. Text that does not parse comes back as it was.
  const std::pair<std::string, std::string> cases[] = {
      {"https://127.0.0.1:8443", "127.0.0.1:8443"},
      {"https://api.test:443", "api.test"},
      {"https://api.test:8080/prefix", "api.test:8080"},
      {"http://[::1]:9000", "[::1]:9000"},
      {"https://api.test", "api.test"},
      {"not a url", "not a url"},
  };
  for (const auto& [base, label] : cases) EXPECT_EQ(server_label(base), label) << base;
}

// A reason means the server could not be reached or broke off; nullopt means that it answered or
// that no request went out. A 502 or 504 counts as unreachable, while 404, no_capacity and an
// unreadable answer prove that the service is there.
TEST(ClientError, UnreachableReasons) {
  EXPECT_EQ(unreachable_reason(ClientError::api(502, "x")), "it answered 502 Bad Gateway");
  EXPECT_EQ(unreachable_reason(ClientError::api(504, "x")), "it answered 504 Gateway Timeout");
  EXPECT_EQ(unreachable_reason(ClientError::api(404, "x")), std::nullopt);
  EXPECT_EQ(unreachable_reason(ClientError::no_capacity("x")), std::nullopt);
  EXPECT_EQ(unreachable_reason(ClientError::timed_out("u", "GET", 30)), "it did not answer within 30 seconds");
  EXPECT_EQ(unreachable_reason(ClientError::stream_quiet("u")), "the connection went quiet");
  EXPECT_EQ(unreachable_reason(ClientError::body_cut_off("u")), "the connection was dropped");
  EXPECT_EQ(unreachable_reason(ClientError::cannot_connect("h", "the connection was refused")),
            "the connection was refused");
  EXPECT_EQ(unreachable_reason(ClientError::unreadable("u", "m")), std::nullopt);
  EXPECT_EQ(unreachable_reason(ClientError::http_refused("builder error")), std::nullopt);
}

TEST(ApiClientBase, TrailingSlashesAndDefaultAddress) {
  EXPECT_EQ(new_api_client("https://api.test/").base, "https://api.test");
  EXPECT_EQ(new_api_client("https://api.test//").base, "https://api.test");
  EXPECT_EQ(new_api_client("/").base, "");
  // The last character is a space, so the slash before it stays; trimming blanks is left to
  // default_service_base_url.
  EXPECT_EQ(new_api_client("https://api.test/ ").base, "https://api.test/ ");
  EXPECT_EQ(new_api_client("https://api.test/prefix/").base, "https://api.test/prefix");
  EXPECT_FALSE(new_api_client("https://api.test").token.has_value());

  {
    // Blanks alone count as no setting. The braces end this override before the next one starts.
    base::testing::ScopedEnv blank("OLVA_SERVER", "   ");
    EXPECT_EQ(default_service_base_url(), builtin_service_base_url());
  }
  {
    // Two steps clean this value: default_service_base_url removes the blanks but keeps the slash,
    // and new_api_client then removes the slash.
    base::testing::ScopedEnv server("OLVA_SERVER", "  https://127.0.0.1:9/ \n");
    EXPECT_EQ(default_service_base_url(), "https://127.0.0.1:9/");
    EXPECT_EQ(new_api_client(default_service_base_url()).base, "https://127.0.0.1:9");
  }
  base::testing::ScopedEnv unset("OLVA_SERVER", std::nullopt);
  EXPECT_EQ(default_service_base_url(), builtin_service_base_url());
  // The address is a build setting, so a build that sets a plain http address fails here.
  EXPECT_TRUE(builtin_service_base_url().starts_with("https://"));
}

// id() escapes more than a URL demands, even '.', '_' and '~', but keeps '-'; a slash in an id
// becomes %2F and cannot start a new segment. The slashes in lit() text stay as they are.
TEST(ApiPath, EscapesIdsAndRefusesDotSegments) {
  EXPECT_EQ(ApiPath("/v1/orgs").id("org-1").lit("/members").build().value(), "/v1/orgs/org-1/members");
  EXPECT_EQ(ApiPath("/v1/orgs").id("a/b?c d").build().value(), "/v1/orgs/a%2Fb%3Fc%20d");
  EXPECT_EQ(ApiPath("/v1/orgs").id("x.y_z~").build().value(), "/v1/orgs/x%2Ey%5Fz%7E");
  EXPECT_EQ(share_path("org-1", "s/../x").value(), "/v1/orgs/org-1/shares/s%2F%2E%2E%2Fx");
  EXPECT_FALSE(share_path("..", "s"));
  // An empty id would run two slashes together and a dot segment can be resolved away, so the
  // request could name another resource. The chain still accepts lit() after a bad id, and the
  // error comes out of build().
  for (std::string_view bad : {"", ".", ".."}) {
    auto r = ApiPath("/v1/orgs").id(bad).lit("/members").build();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ClientErrorKind::Http);
  }
}

TEST(Reachability, OutcomesAreAppliedInStartOrder) {
  auto r = server_reachability("https://reach.test/");
  EXPECT_EQ(r, server_reachability("https://reach.test"));
  auto t0 = std::chrono::steady_clock::now();
  auto refused = ClientError::cannot_connect("reach.test", "the connection was refused");
  // A quiet failure opens the outage but leaves noticed false; the later failure that is not quiet
  // sets it.
  record_request_outcome(*r, t0, &refused, /*quiet=*/true);
  ASSERT_TRUE(r->outage());
  EXPECT_EQ(r->outage()->reason, "the connection was refused");
  EXPECT_FALSE(r->outage()->noticed);  // only the probe failed so far

  auto gateway = ClientError::api(503, "HTTP 503 Service Unavailable from x");
  record_request_outcome(*r, t0 + std::chrono::seconds(1), &gateway, false);
  EXPECT_EQ(r->outage()->reason, "it answered 503 Service Unavailable");
  EXPECT_TRUE(r->outage()->noticed);

  // A request started earlier than the newest recorded one changes nothing.
  record_request_outcome(*r, t0, nullptr, false);
  EXPECT_TRUE(r->outage());

  // A 404 says the service answered: the outage ends and waiters wake.
  std::thread waiter([&] { EXPECT_TRUE(r->wait_reachable_again(std::chrono::seconds(5))); });
  // Gives the waiter time to start waiting, so that the next outcome has to wake it; otherwise it
  // could find the outage already over.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto not_found = ClientError::api(404, "no");
  record_request_outcome(*r, t0 + std::chrono::seconds(2), &not_found, false);
  waiter.join();
  EXPECT_FALSE(r->outage());

  // A slow request that started before and fails after the newer success leaves it reachable.
  auto late = ClientError::timed_out("u", "GET", 30);
  // Its start, one second after t0, is older than the recorded success at two seconds, so the
  // failure is ignored although it is reported last.
  record_request_outcome(*r, t0 + std::chrono::seconds(1), &late, false);
  EXPECT_FALSE(r->outage());
}

TEST(Reachability, ProbesAreDueByBackoffSleepAndNetworkChange) {
  using namespace std::chrono_literals;
  auto r = server_reachability("https://probe-schedule.test");
  // The permit is a temporary and is given back at the end of this statement, which leaves the
  // gate free for the checks below.
  EXPECT_TRUE(r->probe_gate.try_acquire());  // a new record has its permit free
  EXPECT_FALSE(should_probe_server(*r, true));  // no outage: never due, not even forced
  auto t0 = std::chrono::steady_clock::now();
  auto refused = ClientError::cannot_connect("probe-schedule.test", "the connection was refused");
  record_request_outcome(*r, t0, &refused, true);

  ReachabilitySnapshot s{t0, std::chrono::system_clock::now(), "10.0.0.2", std::nullopt};
  // Moves the two clocks separately; a wall clock that gains on the monotonic one stands for a
  // computer that slept.
  auto at = [&](std::chrono::milliseconds later, std::chrono::milliseconds wall_later) {
    ReachabilitySnapshot n = s;
    n.monotonic += later;
    n.wall += wall_later;
    return n;
  };
  // The first decision is due; each due probe doubles the wait: 10, 20, 40, then 60 at most.
  EXPECT_TRUE(should_probe_server(*r, false, at(0ms, 0ms)));
  // A due probe sets next_probe from the current wait, and backoff then holds the following one:
  // at 10 s the next is due at 30 s and backoff is 40 s; at 30 s the next is due at 70 s and 80 is
  // capped to 60.
  EXPECT_EQ(r->outage()->next_probe, t0 + 10s);
  EXPECT_FALSE(should_probe_server(*r, false, at(9s, 9s)));
  EXPECT_TRUE(should_probe_server(*r, false, at(10s, 10s)));
  EXPECT_EQ(r->outage()->backoff, 40s);
  EXPECT_TRUE(should_probe_server(*r, false, at(30s, 30s)));
  EXPECT_TRUE(should_probe_server(*r, false, at(70s, 70s)));
  EXPECT_EQ(r->outage()->backoff, 60s);
  // Not yet due, but forced; or the computer slept (wall clock 30 s ahead); or the network changed.
  EXPECT_FALSE(should_probe_server(*r, false, at(71s, 71s)));
  EXPECT_TRUE(should_probe_server(*r, true, at(72s, 72s)));
  // Since the previous call the wall clock moved 30 s and the monotonic clock 1 s, a gain of 29 s.
  // The next call sees 31 s against 1 s, which reaches the limit of 30.
  EXPECT_FALSE(should_probe_server(*r, false, at(73s, 102s)));  // 29 s gained: no sleep
  EXPECT_TRUE(should_probe_server(*r, false, at(74s, 133s)));   // 30 s more: it slept
  // Both clocks move by 1 s, so the changed address alone makes the probe due. The same address a
  // second later is no longer news, which shows that it was remembered.
  ReachabilitySnapshot moved = at(75s, 134s);
  moved.ipv4 = "192.168.1.5";
  EXPECT_TRUE(should_probe_server(*r, false, moved));
  EXPECT_FALSE(should_probe_server(*r, false, [&] { auto n = moved; n.monotonic += 1s; n.wall += 1s; return n; }()));

  // One probe at a time: the gate's permit is held until dropped.
  {
    auto permit = r->probe_gate.try_acquire();
    EXPECT_TRUE(permit);
    EXPECT_FALSE(r->probe_gate.try_acquire());
  }
  EXPECT_TRUE(r->probe_gate.try_acquire());

  // The outage ends: nothing is due any more.
  record_request_outcome(*r, t0 + 1s, nullptr, true);
  // Forcing skips the wait but still needs an outage.
  EXPECT_FALSE(should_probe_server(*r, true, at(80s, 80s)));
}

TEST(Reachability, SnapshotReadsBothClocks) {
  auto before = std::chrono::steady_clock::now();
  auto s = take_reachability_snapshot();
  EXPECT_GE(s.monotonic, before);
  // A machine without a network may have no IPv4 address, so its absence is accepted.
  if (s.ipv4) EXPECT_NE(s.ipv4->find('.'), std::string::npos);
}

}  // namespace
}  // namespace olva::client
