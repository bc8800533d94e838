/*
 * Runs the sign-in code against real child processes and checks both the results it returns and
 * the messages the agent received. One fixture writes a small Python agent for each run that
 * replays given lines at its first request; the other drives a peer program through a whole
 * sign-in. Coroutine helpers open the connection and make the call, and the fixtures block on
 * them. Progress events are drained from their channel after the call ends, and recordings left on
 * disk are compared with the expected JSON.
 */
#include "core/acp/agent_protocol_sign_in.h"

#include <gtest/gtest.h>

#include "base/json/write.h"
#include "base/testing/local_sshd.h"
#include "core/acp/peer_agent_test_support.h"
#include "core/agents/agent_tools_test_support.h"

namespace olva::core::acp {
namespace {

namespace async = base::async;
namespace json = base::json;
using testing::rt;

// The connection's pipes and readers belong to the runtime, so it is made in a task.
async::Task<base::Result<json::Value>> started_request(std::string line, agents::ProgressSender progress) {
  auto connection = OLVA_CO_TRY(start_sign_in_connection(line));
  co_return co_await send_sign_in_request(connection, "authenticate", json::Object{{"methodId", "x"}}, std::move(progress));
}

// The receiver is taken by value so that it lives in this coroutine's frame until the sign-in
// ends; the call below is given the named object, not a moved one.
async::Task<base::Result<std::optional<std::string>>> started_sign_in(std::string line, std::string agent, std::string folder,
                                                                     agents::ProgressSender progress,
                                                                     agents::AnswerReceiver answers) {
  auto connection = OLVA_CO_TRY(start_sign_in_connection(line));
  co_return co_await sign_in_over_agent_protocol(std::move(connection), std::move(agent), std::move(folder),
                                                 std::move(progress), answers);
}

// An address counts only when it is https and carries both parameters itself: in the third case
// `redirect_uri` and `state` sit on two different addresses, so neither is taken. Surrounding
// brackets and quotes are cut off, `A.example` comes back in lower case while percent escapes stay
// as written, and the first of two good addresses wins.
TEST(SignInAddress, OnlyHttpsPagesWithTheirReturnAndState) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Open <https://a.example/x?redirect_uri=http%3A%2F%2F127.0.0.1%2Fcb&state=1> please",
       "https://a.example/x?redirect_uri=http%3A%2F%2F127.0.0.1%2Fcb&state=1"},
      {"see 'https://A.example/x?state=1&redirect_uri=y'", "https://a.example/x?state=1&redirect_uri=y"},
      {"\"https://a.example/?redirect_uri=y\" https://b.example/?state=1", std::nullopt},
      {"http://a.example/?redirect_uri=y&state=1", std::nullopt},
      {"nothing here", std::nullopt},
      {"first https://a.example/?redirect_uri=y&state=1 then https://b.example/?redirect_uri=y&state=2",
       "https://a.example/?redirect_uri=y&state=1"}};
  for (const auto& [line, want] : cases) EXPECT_EQ(find_sign_in_address(line), want) << line;
}

// A scripted agent: it answers the first request with the lines given (ID standing for the
// request's id; "ERR:" lines go to its error output, SLEEP pauses, EXIT ends it) and records what
// it read.
class ScriptedAgent : public ::testing::Test {
 protected:
  // Each line becomes a triple-quoted Python string, so it must not contain three single quotes,
  // and Python would interpret a backslash in it. An empty list still gives valid Python, `lines =
  // []`.
  std::string agent(const std::vector<std::string>& lines) {
    std::string script = "import sys\nlines = [" ;
    for (const auto& l : lines) script += "'''" + l + "''',";
    // The list is emptied after the first message with a method, so later ones are recorded but
    // not answered. Messages without a method, such as refusals of the agent's own requests, are
    // only recorded. Each record is flushed at once so that it is on disk however the process
    // ends.
    script += R"PY(]
rec = open(sys.argv[1], 'a')
import json, time
for i, line in enumerate(sys.stdin):
    rec.write(line); rec.flush()
    msg = json.loads(line)
    if 'method' not in msg:
        continue
    for out in lines:
        if out.startswith('ERR:'):
            sys.stderr.write(out[4:] + '\n'); sys.stderr.flush()
        elif out == 'EXIT':
            sys.exit(0)
        elif out == 'SLEEP':
            time.sleep(0.3)
        else:
            print(out.replace('ID', str(msg['id'])), flush=True)
    lines = []
)PY";
    // A second call in the same test replaces the script, while the record file is opened for
    // appending and keeps growing.
    agents::testing::write_text(dir_.path() / "agent.py", script);
    return "python3 " + (dir_.path() / "agent.py").string() + " " + (dir_.path() / "rec.jsonl").string();
  }

  struct Sent {
    base::Result<json::Value> result;
    std::vector<agents::SignInProgress> events;
  };
  Sent send(const std::vector<std::string>& lines) {
    // Nobody reads the events while the request runs, so the channel is unbounded and the sender
    // need not wait for room.
    auto [tx, rx] = async::mpsc::unbounded_channel<agents::SignInProgress>();
    auto result = rt().block_on(started_request(agent(lines), std::move(tx)));
    // The loop takes what is already queued and does not wait, which is enough because `block_on`
    // returns only when the request has finished.
    Sent out{std::move(result), {}};
    while (auto e = rx.try_recv()) out.events.push_back(std::move(*e));
    return out;
  }
  // Gives success and failure one comparable text: a null result reads "null", an error reads as
  // its message.
  std::string text(const Sent& s) { return s.result ? json::write(*s.result) : s.result.error().message; }

  base::testing::TempDir dir_{"olva-sign-in"};
};

// The request's id is the integer 1, so results for `1.0` and for the string "1" are passed over,
// as are plain text and a bare array. A line with a method is the agent's own request even when
// its id is also 1, and gets a refusal; the note has no id and gets no reply.
TEST_F(ScriptedAgent, TheAnswerIsFoundAmongOtherLinesAndTheAgentsRequestsAreRefused) {
  // The pause gives the connection 0.3 seconds to read the error output and write its refusals
  // before the answer ends the request. The script records those refusals only after printing the
  // answer, because it reads its input again only then.
  auto sent = send({"banner", "[1]", R"({"jsonrpc":"2.0","id":1.0,"result":"float"})", R"({"jsonrpc":"2.0","id":"1","result":"text"})",
                    R"({"jsonrpc":"2.0","id":"abc","method":"fs/read_text_file","params":{}})",
                    R"({"jsonrpc":"2.0","id":1,"method":"x","params":{}})",
                    "ERR:visit <https://a.example/?redirect_uri=r&state=s> now", "ERR:http://b.example/?redirect_uri=r&state=s",
                    R"({"jsonrpc":"2.0","method":"note"})", "SLEEP", R"({"jsonrpc":"2.0","id":ID,"result":null})"});
  EXPECT_EQ(text(sent), "null");
  EXPECT_EQ(sent.events, (std::vector<agents::SignInProgress>{agents::progress::Callback{"https://a.example/?redirect_uri=r&state=s"}}));
  auto rec = testing::received((dir_.path() / "rec.jsonl").string());
  // One request and two refusals make three records; the check stops the test here because the
  // indexing below relies on them.
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(json::write(rec[0]), R"({"jsonrpc":"2.0","id":1,"method":"authenticate","params":{"methodId":"x"}})");
  EXPECT_EQ(json::write(rec[1]),
            R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"This connection only supports authentication"}})");
  EXPECT_EQ(json::write(rec[2]),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"This connection only supports authentication"}})");
}

// Only the integer code -32000 gives the account message, even beside a `result`; the same value
// as a float or a string, or an error that is not an object, gives the general one. Each case
// starts its own agent process.
TEST_F(ScriptedAgent, ErrorsAndMissingResults) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":ID,"error":{"code":-32000},"result":1})",
       "The agent could not authenticate. Check the selected account or API key and try again."},
      {R"({"id":ID,"error":{"code":-32000.0}})", "The agent refused the connection. Check its provider configuration and try again."},
      {R"({"id":ID,"error":{"code":"-32000"}})", "The agent refused the connection. Check its provider configuration and try again."},
      {R"({"id":ID,"error":"no"})", "The agent refused the connection. Check its provider configuration and try again."},
      {R"({"id":ID})", "The agent returned no connection result"},
      {"EXIT", "The agent stopped before the connection completed"}};
  for (const auto& [line, want] : cases) EXPECT_EQ(text(send({line})), want) << line;
}

class PeerSignIn : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_PEERS(); }

  struct Outcome {
    base::Result<std::optional<std::string>> result;
    std::vector<agents::SignInProgress> events;
  };
  // The answers are queued before the sign-in starts and are read in order: first the method's id,
  // then the key if that method asks for one.
  Outcome sign_in(std::string agent, std::vector<std::string> answers, bool close_answers = false) {
    auto [tx, rx] = async::mpsc::unbounded_channel<agents::SignInProgress>();
    auto [atx, arx] = async::mpsc::unbounded_channel<std::string>();
    for (auto& a : answers) (void)atx.try_send(std::move(a));
    // Moving the sender into a local of this block destroys it at the closing brace, so the
    // sign-in finds the channel closed. Otherwise the sender lives until this function returns.
    if (close_answers) {
      auto gone = std::move(atx);
    }
    auto result = rt().block_on(started_sign_in(run_.command("sign_in", "ACP_PEER_RESULTS=" + run_.dir.file("results.json")),
                                                std::move(agent), run_.dir.path().string(), std::move(tx), std::move(arx)));
    Outcome out{std::move(result), {}};
    while (auto e = rx.try_recv()) out.events.push_back(std::move(*e));
    return out;
  }
  // An unexpected success becomes the word "succeeded", so a comparison fails readably and no
  // error is read from a result that has none.
  std::string failure(const Outcome& o) { return o.result ? std::string("succeeded") : o.result.error().message; }

  testing::PeerRun run_;
};

TEST_F(PeerSignIn, TheChosenMethodRunsAndASessionProvesIt) {
  auto browser = sign_in("gemini", {"browser"});
  ASSERT_TRUE(browser.result) << browser.result.error().message;
  EXPECT_EQ(*browser.result, std::nullopt);
  ASSERT_EQ(browser.events.size(), 2u);
  const auto& choose = std::get<agents::progress::Choose>(browser.events[0]);
  std::vector<std::string> ids;
  for (const auto& m : choose.methods) ids.push_back(m.id);
  // The entry that skips authentication comes ahead of the other methods, which is why
  // `methods[1]` below is "browser".
  EXPECT_EQ(ids, (std::vector<std::string>{"olva:configured", "browser", "gemini-api-key", "tui", "setup"}));
  EXPECT_EQ(choose.methods[1].description, "Sign in with the browser");
  EXPECT_EQ(browser.events[1], agents::SignInProgress(agents::progress::Callback{
                                   "https://auth.example/login?redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb&state=s1"}));
  EXPECT_EQ(testing::methods_of(testing::received(run_.record)),
            (std::vector<std::string>{"initialize", "authenticate", "session/new"}));
  EXPECT_EQ(base::testing::read_whole_file(run_.dir.file("results.json")),
            R"({"methodId":"browser","key":null,"read":{"code":-32601,"message":"This connection only supports authentication"}})");
}

// Spaces and the line break around the key are trimmed, and the trimmed key is returned for the
// caller to save. Trimming leaves the space inside "two words", so that input is rejected.
TEST_F(PeerSignIn, AGeminiKeyIsAskedForTrimmedAndGivenBack) {
  auto keyed = sign_in("gemini", {"gemini-api-key", "  good-key\n"});
  ASSERT_TRUE(keyed.result) << keyed.result.error().message;
  EXPECT_EQ(*keyed.result, "good-key");
  EXPECT_EQ(keyed.events.at(1), agents::SignInProgress(agents::progress::ApiKey{}));
  EXPECT_EQ(failure(sign_in("gemini", {"gemini-api-key", "bad-key"})),
            "The agent could not authenticate. Check the selected account or API key and try again.");
  EXPECT_EQ(failure(sign_in("gemini", {"gemini-api-key", "two words"})), "Enter a valid API key without spaces or line breaks");
}

TEST_F(PeerSignIn, RefusedChoices) {
  // The agent's own configuration skips authentication; this agent then refuses the session.
  EXPECT_EQ(failure(sign_in("custom", {"olva:configured"})),
            "The agent could not authenticate. Check the selected account or API key and try again.");
  auto rec = testing::received(run_.record);
  ASSERT_EQ(rec.size(), 2u);
  // Two records, the second with id 2, show that no authentication request was sent between the
  // first message and the session request.
  EXPECT_EQ(json::write(*rec[1].find("id")), "2");
  EXPECT_EQ(failure(sign_in("custom", {"nope"})), "Choose a connection method advertised by this agent");
  EXPECT_EQ(failure(sign_in("custom", {"tui"})), "This method needs the agent's own setup: open the agent's setup guide");
  auto guide = failure(sign_in("gemini", {"setup"}));
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the guide's address open.
  EXPECT_EQ(guide.rfind("This method needs the agent's own setup: https://", 0), 0u) << guide;
  EXPECT_EQ(failure(sign_in("gemini", {}, true)), "Connection cancelled");
}

}  // namespace
}  // namespace olva::core::acp
