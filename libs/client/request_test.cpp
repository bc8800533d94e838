// Requests over real HTTP and HTTPS against the stand-in service.

#include "client/request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/api.h"
#include "client/http_client.h"
#include "client/reachability.h"
#include "client/test_support/service_peer.h"
#include "base/testing/ports.h"

namespace olva::client {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
using test::ServicePeer;

// A loopback port that nothing listens on.
int closed_port() { return base::testing::free_loopback_port(); }

// Each test gets its own service and client, so requests and routes start fresh. `peer` must stay
// declared before `client`, whose initializer asks it for the address. The base is given with a
// trailing slash on purpose of coverage: the texts expected below have single slashes, so
// new_api_client has to remove it.
class RequestTest : public ::testing::Test {
 protected:
  ServicePeer peer;
  ApiClient client = new_api_client(peer.base() + "/");

  std::string url(std::string_view path) const { return peer.base() + std::string(path); }
};

TEST_F(RequestTest, SendsBearerOnlyWhenHeldAndBodyAsJson) {
  // The client holds no token yet, which makes this the request whose authorization must be
  // missing below.
  auto anonymous = api_get<Value>(client, "/health-free");  // 404 from the stand-in
  ASSERT_FALSE(anonymous);
  client.token = "tok-1";
  auto who = api_get<Value>(client, "/v1/whoami");
  ASSERT_TRUE(who) << who.error().describe();
  EXPECT_EQ(who->find("email")->as_string(), "ada@example.test");
  auto sent = api_post<Value>(client, "/v1/orgs/org-1/reminders",
                              Value(Object{{"to", "acct-2"}, {"reminder", "r"}, {"sealed", "AAEC"}, {"email", nullptr}}));
  ASSERT_TRUE(sent) << sent.error().describe();

  Array reqs = peer.requests();
  // The failed first request counts too, so the indexes below follow the order of the three calls.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(reqs[0].find("authorization")->is_null());
  EXPECT_EQ(reqs[0].find("path")->as_string(), "/health-free");
  EXPECT_EQ(reqs[1].find("authorization")->as_string(), "Bearer tok-1");
  EXPECT_EQ(reqs[2].find("method")->as_string(), "POST");
  EXPECT_EQ(reqs[2].find("content_type")->as_string(), "application/json");
  // The text is compared exactly: members keep the order they were given in, no blanks are added,
  // and the null email is sent rather than left out.
  EXPECT_EQ(reqs[2].find("body")->as_string(), R"({"to":"acct-2","reminder":"r","sealed":"AAEC","email":null})");
}

TEST_F(RequestTest, ServiceErrorsCarryTheirTexts) {
  struct Case {
    int status;
    std::string body;
    ClientErrorKind kind;
    std::string text;
  };
  // The cases cover how the text is chosen. A JSON `error` member is used alone, and the code
  // `no_capacity` also changes the kind. Any other body is trimmed and put after the status, as "
  // database on fire\n" shows, and an empty body gives way to the request's address.
  const Case cases[] = {
      {404, R"({"error":"no such organization"})", ClientErrorKind::Api, "no such organization"},
      {503, R"({"code":"no_capacity","error":"the service is full"})", ClientErrorKind::NoCapacity,
       "the service is full"},
      {500, "  database on fire\n", ClientErrorKind::Api, "HTTP 500 Internal Server Error: database on fire"},
      {502, "", ClientErrorKind::Api, "HTTP 502 Bad Gateway from " + url("/v1/err")},
      {409, "<html>conflict</html>", ClientErrorKind::Api, "HTTP 409 Conflict: <html>conflict</html>"},
  };
  for (const auto& c : cases) {
    // The route is good for one answer, so the next case meets its own route on the same path.
    peer.route(Object{{"path", "/v1/err"}, {"status", c.status}, {"body", c.body}, {"times", 1}});
    auto r = api_get<Value>(client, "/v1/err");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << c.body;
    EXPECT_EQ(r.error().describe(), c.text);
  }
}

TEST_F(RequestTest, UnreadableAnswers) {
  // These are all 2xx answers, so the exchange itself succeeds and the failure comes from
  // decoding: text that is not JSON, no text at all, and a complete object followed by a stray
  // "x".
  const std::pair<int, std::string> cases[] = {{200, "not json"}, {204, ""}, {200, R"({"a":1} x)"}};
  for (const auto& [status, body] : cases) {
    peer.route(Object{{"path", "/v1/odd"}, {"status", status}, {"body", body}, {"times", 1}});
    auto r = api_get<Value>(client, "/v1/odd");
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().kind, ClientErrorKind::Unreadable);
    EXPECT_TRUE(r.error().describe().starts_with(url("/v1/odd") + " answered with something this client cannot read: "))
        << r.error().describe();
  }
  // An unreadable answer still shows the service answered.
  EXPECT_FALSE(server_reachability(client.base)->outage());
}

TEST_F(RequestTest, CutBodyIsBodyCutOffWhateverTheStatus) {
  // A broken body is reported before the status is looked at, so the 500 must not turn into an API
  // error made from half a text.
  for (int status : {200, 500}) {
    // The body is 4000 bytes long and the connection ends after 100, so the client can tell that
    // the answer is incomplete.
    peer.route(Object{{"path", "/v1/cut"}, {"status", status}, {"body", std::string(4000, 'x')},
                      {"fault", Object{{"cut_after", 100}}}, {"times", 1}});
    auto r = api_get<Value>(client, "/v1/cut");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ClientErrorKind::BodyCutOff) << r.error().describe();
    EXPECT_EQ(r.error().describe(), "the response from " + peer.base() + " was cut off: the connection was dropped");
  }
  // The register keeps only the reason, without the address that the error text carries.
  EXPECT_EQ(server_reachability(client.base)->outage()->reason, "the connection was dropped");
}

TEST_F(RequestTest, SilentServiceTimesOutWithTheRequestAddress) {
  peer.route(Object{{"path", "/v1/slow"}, {"fault", Object{{"silence", true}}}});
  auto started = std::chrono::steady_clock::now();
  // The explicit limit replaces the 30 seconds a GET would get from api_exchange and keeps the
  // test short.
  auto get = api_exchange_within(client, "GET", "/v1/slow", std::nullopt, std::chrono::seconds(1));
  // The margin over the 1 second limit is wide so that a slow machine does not fail the test, yet
  // far below the default limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().describe(), url("/v1/slow") + " did not complete within 1s.");
  auto post = api_exchange_within(client, "POST", "/v1/slow", "{}", std::chrono::seconds(1));
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().kind, ClientErrorKind::TimedOut);
  // A POST may have taken effect although no answer came, so its message adds a warning that the
  // GET's message above does not have.
  EXPECT_TRUE(post.error().describe().ends_with("within 1s. The operation may have completed on the server; check "
                                                "its current state before retrying"));
  // The outage is still open after both time-outs, and its reason takes the seconds from the
  // limit.
  EXPECT_EQ(server_reachability(client.base)->outage()->reason, "it did not answer within 1 seconds");
}

TEST_F(RequestTest, PreparedRequestCarriesTheTokenAndItsQuery) {
  client.token = "tok";
  peer.route(Object{{"path", "/v1/orgs/org-1/usage/report?from=1&to=2"}, {"body", R"({"ok":true})"}});
  HttpRequest prepared;
  // The query is part of the address, and the route matches on it as well, so a lost or altered
  // query would miss the route.
  prepared.url = peer.base() + "/v1/orgs/org-1/usage/report?from=1&to=2";
  auto r = api_send(client, prepared);
  ASSERT_TRUE(r) << r.error().describe();
  // api_send does not decode, so the answer is compared as raw text.
  EXPECT_EQ(r->text, R"({"ok":true})");
  EXPECT_EQ(peer.requests().back().find("authorization")->as_string(), "Bearer tok");
}

TEST_F(RequestTest, DelayedAnswerWithinTheLimitSucceeds) {
  // The 300 ms delay is far inside the 30 seconds of a GET, so a late answer must not be taken for
  // a silent service.
  peer.route(Object{{"path", "/v1/late"}, {"body", "[1]"}, {"fault", Object{{"delay_ms", 300}}}});
  auto r = api_get<Value>(client, "/v1/late");
  ASSERT_TRUE(r) << r.error().describe();
}

TEST(RequestFailures, RefusedPortAndUnknownName) {
  int port = closed_port();
  auto refused = api_get<Value>(new_api_client("http://127.0.0.1:" + std::to_string(port)), "/v1/whoami");
  ASSERT_FALSE(refused);
  // The message names host and port without the scheme.
  EXPECT_EQ(refused.error().describe(),
            "Cannot connect to 127.0.0.1:" + std::to_string(port) + ": the connection was refused");
  auto reach = server_reachability("http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(reach->outage());
  // The request ran outside `as_probe`, so its failure counts as noticed.
  EXPECT_TRUE(reach->outage()->noticed);

  // The `.invalid` ending is reserved and never resolves, so this fails at the name lookup without
  // depending on a real host.
  auto unknown = api_get<Value>(new_api_client("https://nowhere.invalid"), "/v1/whoami");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().describe(), "Cannot connect to nowhere.invalid: its address could not be looked up");
}

TEST(RequestFailures, RequestsThatCannotBeBuiltAreRefusedUnrecorded) {
  // Plain http is refused here for a host that is not loopback, though the other tests use it with
  // 127.0.0.1. The other two are a scheme that is not HTTP and a text that is no address.
  const std::string bases[] = {"http://example.test", "ftp://127.0.0.1", "not a url"};
  for (const auto& b : bases) {
    auto r = api_get<Value>(new_api_client(b), "/v1/whoami");
    ASSERT_FALSE(r) << b;
    EXPECT_EQ(r.error().kind, ClientErrorKind::Http) << b;
    // An empty start time shows that send_within returned before its recording step.
    EXPECT_FALSE(server_reachability(b)->last_started()) << b;
  }
  ApiClient c = new_api_client("http://127.0.0.1:1");
  // The line break would end the header and begin another one, so the request must be refused. The
  // Http kind expected below, rather than CannotConnect, shows that this happens before a
  // connection is tried.
  c.token = "bad\r\nx-injected: 1";
  auto r = api_get<Value>(c, "/v1/whoami");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClientErrorKind::Http);
}

TEST_F(RequestTest, RedirectKeepsTheTokenOnlyOnTheSameOrigin) {
  // The second service has the same host but another port, which makes it a different origin.
  ServicePeer other;
  client.token = "secret";
  auto same = api_get<Value>(client, "/redirect?to=" + url("/v1/whoami"));
  ASSERT_TRUE(same) << same.error().describe();
  Array mine = peer.requests();
  // The last request is the one made after the redirect, so this checks the header on the second
  // hop.
  EXPECT_EQ(mine.back().find("authorization")->as_string(), "Bearer secret");

  auto away = api_get<Value>(client, "/redirect?to=" + other.base() + "/v1/whoami");
  ASSERT_FALSE(away);  // the other origin wants a bearer and got none
  EXPECT_EQ(away.error().kind, ClientErrorKind::Api);
  Array theirs = other.requests();
  // One request proves that the redirect was followed; the next line then shows that the token was
  // left behind.
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_TRUE(theirs[0].find("authorization")->is_null());

  // The rule against plain http to other hosts holds for redirect targets too, not only for the
  // address first asked for.
  auto plain = api_get<Value>(client, "/redirect?to=http://example.test/v1/whoami");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, ClientErrorKind::Http);
}

TEST_F(RequestTest, HealthCheckAndProbe) {
  ASSERT_TRUE(check_service_health(client));
  // Inside the probe scope a failing probe records the outage without noticing it.
  peer.route(Object{{"path", "/health"}, {"status", 503}, {"body", ""}, {"times", 1}});
  // The marker is read when probe_service_health records the outcome, so the whole probe has to
  // run inside the call.
  auto down = as_probe([&] { return probe_service_health(client); });
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().describe(), "HTTP 503 Service Unavailable from " + url("/health"));
  auto outage = server_reachability(client.base)->outage();
  ASSERT_TRUE(outage);
  EXPECT_EQ(outage->reason, "it answered 503 Service Unavailable");
  // The outage exists but is unnoticed, which is the state the next probe has to change.
  EXPECT_FALSE(outage->noticed);
  EXPECT_FALSE(in_probe_scope());  // the marker ends with the call
  // The same probe run directly (doctor, the desktop's check) is noticed like any request.
  peer.route(Object{{"path", "/health"}, {"status", 504}, {"body", ""}, {"times", 1}});
  ASSERT_FALSE(probe_service_health(client));
  // The outage was already open, so a noticed failure has to raise the mark on an existing outage,
  // not just on a new one.
  EXPECT_TRUE(server_reachability(client.base)->outage()->noticed);
  // A 404 from /health shows the service is there: the outage ends though the probe failed.
  peer.route(Object{{"path", "/health"}, {"status", 404}, {"body", "no"}, {"times", 1}});
  ASSERT_FALSE(probe_service_health(client));
  EXPECT_FALSE(server_reachability(client.base)->outage());
  // Any 2xx counts as healthy, even one without a body.
  peer.route(Object{{"path", "/health"}, {"status", 204}, {"body", ""}, {"times", 1}});
  ASSERT_TRUE(probe_service_health(client));
}

TEST_F(RequestTest, GenerationChangeRebuildsTheHttpClient) {
  auto first = acquire_client(client);
  // Asking again in the same generation gives the same HTTP client, so it is shared between
  // requests.
  EXPECT_EQ(first, acquire_client(client));
  // Raising the counter is all that is needed; the client is replaced on the next acquire_client,
  // with the ApiClient itself unchanged.
  client_generation().fetch_add(1);
  auto second = acquire_client(client);
  EXPECT_NE(first, second);
  EXPECT_EQ(second, acquire_client(client));
  // A real request shows that the rebuilt client works and is not merely a different object.
  ASSERT_TRUE(check_service_health(client));
}

TEST(RequestTls, TestCaPassesAndSelfSignedIsRefused) {
  test::TestCertificates certs;
  // Set before any client in this test is made, and outside any of them, so it applies to all
  // three blocks.
  testing::set_trust_anchors(certs.ca_cert);
  {
    ServicePeer trusted({certs.server_cert, certs.server_key});
    ApiClient c = new_api_client(trusted.base());
    c.token = "t";
    auto who = api_get<Value>(c, "/v1/whoami");
    EXPECT_TRUE(who) << who.error().describe();
  }
  {
    // HTTP/2 is taken when the service offers it; the cut body and the error texts are the same.
    ServicePeer h2({certs.server_cert, certs.server_key, true});
    ApiClient c = new_api_client(h2.base());
    c.token = "t";
    auto who = api_get<Value>(c, "/v1/whoami");
    EXPECT_TRUE(who) << who.error().describe();
    // The version is taken from what the service saw, so a silent fall back to HTTP/1.1 would fail
    // here.
    EXPECT_EQ(h2.requests().back().find("http_version")->as_string(), "2.0");
    // HTTP/2 ends a broken answer in its own way, so the same fault is repeated to check that it
    // still maps to BodyCutOff.
    h2.route(Object{{"path", "/v1/cut"}, {"body", std::string(4000, 'x')}, {"fault", Object{{"cut_after", 100}}}});
    auto cut = api_get<Value>(c, "/v1/cut");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, ClientErrorKind::BodyCutOff) << cut.error().describe();
    auto missing = api_get<Value>(c, "/v1/nothing");
    ASSERT_FALSE(missing);
    // The text comes from the service's own error answer and must arrive over HTTP/2 unchanged.
    EXPECT_EQ(missing.error().describe(), "no such endpoint: GET /v1/nothing");
  }
  {
    // This certificate is not signed by the test CA, so the TLS handshake fails. That still
    // belongs to connecting, hence CannotConnect below.
    ServicePeer self({certs.self_cert, certs.self_key});
    auto r = api_get<Value>(new_api_client(self.base()), "/v1/whoami");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ClientErrorKind::CannotConnect);
    EXPECT_TRUE(r.error().describe().starts_with("Cannot connect to 127.0.0.1:" + std::to_string(self.port()) + ": "));
    // Only the one word is looked for, which leaves the rest of the reason free to vary.
    EXPECT_NE(r.error().describe().find("certificate"), std::string::npos) << r.error().describe();
  }
  // The setting outlives the test, so it is put back for those that run later.
  testing::set_trust_anchors("");
}

}  // namespace
}  // namespace olva::client

namespace olva::client {
namespace {

// A listener that never accepts, its backlog filled, so that a further connection hangs in the
// handshake like one to a host that does not answer.
struct StuckListener {
  int fd = -1;
  // Kept open for the life of the listener, since closing them could free places in the queue.
  std::vector<int> fillers;
  int port = 0;
  StuckListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 0);
    // The port in `a` was left at zero, so the system picked a free one at bind; it is read back
    // here, and the connects below use the same filled-in address.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // A backlog of 0 may still admit a connection or so, so several are made to be sure the queue
    // is full.
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, because a connect that finds the queue full would otherwise hang the
      // constructor.
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(c);
    }
    // The connects return before their handshakes are done; the pause lets them take their places
    // first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~StuckListener() {
    for (int c : fillers) ::close(c);
    ::close(fd);
  }
};

TEST(RequestFailures, ConnectTimeOutIsCannotConnect) {
  StuckListener stuck;
  // The short limit has to be in force while new_api_client runs. It is restored before the
  // request is made, and the 300 ms still apply, so the client keeps the limit it was created
  // with.
  testing::set_connect_limit(std::chrono::milliseconds(300));
  ApiClient c = new_api_client("http://127.0.0.1:" + std::to_string(stuck.port));
  testing::set_connect_limit(kConnectLimit);
  auto started = std::chrono::steady_clock::now();
  // This check has no deadline of its own, so it is the connect limit that ends the wait and gives
  // CannotConnect.
  auto r = check_service_health(c);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().describe(), "Cannot connect to 127.0.0.1:" + std::to_string(stuck.port) + ": the connection timed out");

  // Under a probe's shorter limit the same hang is the probe's time-out.
  auto probe = probe_service_health(new_api_client("http://127.0.0.1:" + std::to_string(stuck.port)));
  ASSERT_FALSE(probe);
  // This client was made under the normal connect limit, so the probe's 5 seconds run out first
  // and execute takes its Deadline branch instead of Send.
  EXPECT_EQ(probe.error().kind, ClientErrorKind::TimedOut);
  EXPECT_EQ(probe.error().describe(), "http://127.0.0.1:" + std::to_string(stuck.port) + "/health did not complete within 5s.");
}

}  // namespace
}  // namespace olva::client
