/*
 * Runs the usage reader end to end against fake agent tools and a loopback HTTP server, and
 * compares the JSON or the failure text that comes out. A fixture test arranges an account through
 * files and environment variables, then calls read, which waits for the coroutine and blanks the
 * time so that whole strings can be compared. The stub answers from status_ and body_, so
 * assigning them sets the next reply. The tests after those hand readings straight to the cache on
 * disk and to the process's own memory, to show which agent, connection and machine share an
 * entry.
 */
#include "core/agents/usage_reading.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/json/write.h"
#include "base/testing/temp.h"
#include "core/agents/agent_tools_test_support.h"
#include "core/agents/connections.h"
#include "core/agents/http_stub_test_support.h"

namespace olva::core::agents {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using testing::write_text;

/// Fake `claude` and `codex` tools, and Anthropic's usage endpoint on loopback answering with
/// the status and body the test sets.
class UsageReading : public ::testing::Test {
 protected:
  // Starts each test with a signed-in subscription account. The email comes back in the reading's
  // identity, and the token is the one the stub must see in the request.
  void SetUp() override {
    write_text(claude() / "status.json", R"({"loggedIn":true,"email":"me@example.com"})");
    write_text(claude() / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"tok-123"}})");
  }
  fs::path claude() const { return dir_.path() / ".claude"; }
  /// The reading as its JSON, without the time it was taken; or the failure's text.
  std::string read(const std::string& agent, std::optional<std::string> connection = std::nullopt) {
    // No machine is given, so the reading is taken here rather than through another machine's
    // program.
    auto got = rt_.block_on(read_subscription_usage(agent, std::move(connection), std::nullopt));
    if (!got) return got.error().message;
    got->observed_at = 0;
    return json::write(*got);
  }
  // Goes by the log's existence alone, so it stays true for the rest of a test once a tool has
  // run. Check that no tool ran before the first reading that needs one.
  bool ran_tool() const { return fs::exists(dir_.path() / "bin" / "calls.log"); }

  // The order of these members matters. The stub's handler reads status_ and body_, api_ needs the
  // port of a stub that already listens, and tools_ needs the folder. Destruction runs backwards,
  // so the runtime goes first and the folder outlives the tools set up in it.
  TempDir dir_{"olva-usage"};
  std::atomic<int> status_{200};
  std::string body_ = R"({"five_hour":{"utilization":12.5,"resets_at":"2025-01-01T05:00:00Z"},"seven_day":null})";
  // The location header goes out with every status, so that the 302 case has a target a client
  // could follow. The content length is taken from the same copy of the body that is sent.
  testing::HttpStub anthropic_{[this](int c, const testing::Seen&) {
    std::string body = body_;
    testing::send_all(c, "HTTP/1.1 " + std::to_string(status_.load()) + " X\r\ncontent-type: application/json\r\n" +
                             "location: https://elsewhere.example/\r\ncontent-length: " + std::to_string(body.size()) +
                             "\r\nconnection: close\r\n\r\n" + body);
  }};
  ScopedEnv api_{"OLVA_ANTHROPIC_API", "http://127.0.0.1:" + std::to_string(anthropic_.port())};
  testing::FakeToolsHome tools_{dir_.path()};
  base::async::Runtime rt_{2, 2};
};

TEST_F(UsageReading, ClaudeUsageComesFromTheUsageEndpointWithTheAccountsToken) {
  // 05:00 UTC on 1 January 2025 is 1735689600 + 5 * 3600 = 1735707600. The null seven_day entry
  // adds no window, rather than one at zero percent.
  EXPECT_EQ(read("claude"),
            R"({"agent":"claude","connection":null,"observed_at":0,"identity":{"Anthropic":{"email":"me@example.com"}},)"
            R"("availability":{"Reported":{"windows":[{"label":"5 hours","used_percent":12.5,"resets_at":1735707600,)"
            R"("duration_seconds":18000}]}},"stale":false,"error":null})");
  auto seen = anthropic_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].head.starts_with("GET /api/oauth/usage HTTP/1.1")) << seen[0].head;
  EXPECT_NE(seen[0].head.find("Bearer tok-123"), std::string::npos);
  EXPECT_NE(seen[0].head.find("anthropic-beta: oauth-2025-04-20"), std::string::npos);
  // The first five replies fail on their status, where 401 and 403 share a text and 302 is treated
  // like 500. The last two arrive with 200 and fail on their content: one is not JSON, the other
  // reports 101 percent.
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {403, "{}", "Claude rejected the subscription usage sign-in. Reconnect this account."},
      {401, "{}", "Claude rejected the subscription usage sign-in. Reconnect this account."},
      {429, "{}", "Claude is limiting usage checks. Try again later."},
      {302, "{}", "Claude could not report subscription usage"},
      {500, "{}", "Claude could not report subscription usage"},
      {200, "not json", "Claude returned an invalid subscription usage response"},
      {200, R"({"five_hour":{"utilization":101}})", "The provider reported an invalid usage percentage"},
  };
  for (const auto& c : cases) {
    status_ = c.status;
    body_ = c.body;
    EXPECT_EQ(read("claude"), c.error) << c.status << " " << c.body;
  }
  // One request from the first reading and one for each of the seven cases make eight. A retry
  // against the stub would raise the count, and a reading reused from memory would lower it.
  EXPECT_EQ(anthropic_.seen().size(), 1u + std::size(cases)) << "a redirect is not followed";
}

// The order of the steps matters: the cases that must not start a tool come first, because the
// call log remains once the signed-out and API key cases have run one.
TEST_F(UsageReading, WhatHasNoSubscriptionLimitsIsAReadingNotAFailure) {
  const std::string api = R"("availability":{"Unsupported":{"reason":"Subscription limits do not apply to this API or cloud connection"}})";
  {
    // Scoped to this block, because the key would turn the later claude readings into the same
    // unsupported answer.
    ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant");
    EXPECT_EQ(read("claude"), R"({"agent":"claude","connection":null,"observed_at":0,"identity":null,)" + api +
                                  R"(,"stale":false,"error":null})");
    EXPECT_FALSE(ran_tool()) << "claude auth status is not asked";
  }
  EXPECT_EQ(read("gemini"), R"({"agent":"gemini","connection":null,"observed_at":0,"identity":null,"availability":)"
                            R"({"Unsupported":{"reason":"Subscription usage is not reported for this agent"}},"stale":false,"error":null})");
  // A provider connection is recognised from what was saved, so no tool has to be asked about its
  // account.
  ASSERT_TRUE(save_agent_connection({"az", "Azure", "codex", setup::Provider{"acme", "az", {}, {}}}));
  EXPECT_EQ(read("codex", "az"), R"({"agent":"codex","connection":"az","observed_at":0,"identity":null,)" + api +
                                     R"(,"stale":false,"error":null})");
  // Asking for a connection under the wrong agent is a real failure, unlike the unsupported
  // readings around it.
  EXPECT_EQ(read("claude", "az"), "az is a codex connection, not a claude connection");
  EXPECT_FALSE(ran_tool());
  write_text(claude() / "status.json", R"({"loggedIn":false})");
  // This file stays in place for the next three readings. Signed out and API key are still
  // accepted as answers with it, while a bare loggedIn true is refused; once the file is removed,
  // that same status gets past the account check.
  write_text(claude() / "status.code", "1");
  EXPECT_NE(read("claude").find(R"("identity":null,"availability":"SignedOut")"), std::string::npos);
  write_text(claude() / "status.json", R"({"loggedIn":true,"authMethod":"api_key"})");
  EXPECT_NE(read("claude").find(R"("identity":"ApiKey",)" + api), std::string::npos);
  write_text(claude() / "status.json", R"({"loggedIn":true})");
  EXPECT_EQ(read("claude"), "Claude could not verify its account for subscription usage");
  fs::remove(claude() / "status.code");
  // The credentials file still holds a token, so this shows that the variable wins over the file
  // even when it is empty.
  ScopedEnv empty_token("CLAUDE_CODE_OAUTH_TOKEN", "");
  EXPECT_NE(read("claude").find(R"({"Unsupported":{"reason":"Claude did not provide a subscription usage credential"}})"),
            std::string::npos);
  // None of the readings above got as far as the usage endpoint.
  EXPECT_EQ(anthropic_.seen().size(), 0u);
}

TEST_F(UsageReading, CodexUsageComesFromItsAppServer) {
  ASSERT_TRUE(save_agent_connection({"cx", "", "codex", setup::Subscription{}}));
  // The connection has a folder of its own, and the fake app server's account and limits are set
  // there.
  fs::path folder = dir_.path() / "home" / "agent-connections" / "cx";
  write_text(folder / "account.json", R"({"type":"chatgpt","email":"c@example.com"})");
  write_text(folder / "limits.json", R"({"rateLimits":{"primary":{"usedPercent":5,"windowDurationMins":300},)"
                                     R"("secondary":{"usedPercent":50,"windowDurationMins":10080,"resetsAt":1700000000}}})");
  // The windows come in minutes and leave in seconds: 300 * 60 = 18000 and 10080 * 60 = 604800.
  // The missing resetsAt becomes null.
  EXPECT_EQ(read("codex", "cx"),
            R"({"agent":"codex","connection":"cx","observed_at":0,"identity":{"Chatgpt":{"email":"c@example.com"}},)"
            R"("availability":{"Reported":{"windows":[{"label":"5 hours","used_percent":5.0,"resets_at":null,"duration_seconds":18000},)"
            R"({"label":"Weekly","used_percent":50.0,"resets_at":1700000000,"duration_seconds":604800}]}},"stale":false,"error":null})");
  // The account can still be read, but without its limits the whole reading fails instead of
  // reporting no windows.
  fs::remove(folder / "limits.json");
  EXPECT_EQ(read("codex", "cx"), "Codex could not read usage for this account");
  // Without a connection the files in the folder of cx are not consulted, so the default account
  // shows as signed out.
  EXPECT_EQ(read("codex"), R"({"agent":"codex","connection":null,"observed_at":0,"identity":null,"availability":"SignedOut","stale":false,"error":null})");
}

TEST_F(UsageReading, AFailedReadingHandsOutTheLastGoodOneAsStale) {
  auto snapshot = new_usage_snapshot("claude", std::nullopt, std::nullopt, availability::SignedOut{});
  // A time no real reading would have. Finding 42 again below proves that the earlier snapshot
  // came back with its own time, not the time of the failure.
  snapshot.observed_at = 42;
  // A successful reading passes through and is kept, which the failure below depends on.
  auto kept = settle_usage_reading("claude", std::nullopt, std::nullopt, snapshot);
  ASSERT_TRUE(kept);
  auto stale = settle_usage_reading("claude", std::nullopt, std::nullopt, base::fail(base::ErrorKind::other, "it broke"));
  ASSERT_TRUE(stale) << stale.error().message;
  EXPECT_EQ(json::write(*stale), R"({"agent":"claude","connection":null,"observed_at":42,"identity":null,)"
                                 R"("availability":"SignedOut","stale":true,"error":"it broke"})");
  // Another connection, or another machine, has no earlier reading to fall back on.
  EXPECT_EQ(settle_usage_reading("claude", "cx", std::nullopt, base::fail(base::ErrorKind::other, "gone")).error().message,
            "gone");
  EXPECT_EQ(settle_usage_reading("claude", std::nullopt, "box", base::fail(base::ErrorKind::other, "gone")).error().message,
            "gone");
}

// These entries live in the process rather than in a test's folder, so an agent name used by no
// other test here keeps them apart.
TEST(UsageReuse, ForgettingMakesOnlyThatAccountReadAfresh) {
  const std::optional<std::string> none, work("usage-work"), machine("usage-box");
  auto snapshot = [](const std::string& agent) {
    // Each snapshot names no connection or machine, whatever it is stored under. The lookups below
    // therefore depend on the arguments given, not on the snapshot's own fields.
    return new_usage_snapshot(agent, std::nullopt, std::nullopt, availability::Unsupported{"n/a"});
  };
  remember_agent_usage("claude-reuse", none, none, snapshot("claude-reuse"));
  remember_agent_usage("claude-reuse", work, none, snapshot("claude-reuse"));
  remember_agent_usage("claude-reuse", work, machine, snapshot("claude-reuse"));
  EXPECT_TRUE(reused_agent_usage("claude-reuse", std::string(), none)) << "an empty connection names none";

  // Only the exact triple is dropped: the same connection on another machine and the same agent
  // without a connection both stay.
  forget_agent_usage("claude-reuse", work, none);
  EXPECT_FALSE(reused_agent_usage("claude-reuse", work, none));
  EXPECT_TRUE(reused_agent_usage("claude-reuse", none, none));
  EXPECT_TRUE(reused_agent_usage("claude-reuse", work, machine));

  // Forgetting treats an empty id like an absent one too, so this removes the entry that was
  // stored without a connection.
  forget_agent_usage("claude-reuse", std::string(), none);
  EXPECT_FALSE(reused_agent_usage("claude-reuse", none, none));
  // Forgetting what was never remembered does nothing and leaves no entry behind.
  forget_agent_usage("never-read", none, none);
  EXPECT_FALSE(reused_agent_usage("never-read", none, none));
  // A new reading after forgetting is reused again.
  remember_agent_usage("claude-reuse", work, none, snapshot("claude-reuse"));
  EXPECT_TRUE(reused_agent_usage("claude-reuse", work, none));
}

}  // namespace
}  // namespace olva::core::agents
