/*
 * Feeds literal JSON to the functions that turn provider replies, snapshots and settings into
 * usage values, and checks the results or the exact failure text. The small helpers parse a
 * literal and pass it on, so most cases are one line of input and one expected value. Only the
 * last test depends on the environment, and it pins the variables it needs before it starts. The
 * failure texts are compared word for word, so a change of wording has to be made here as well.
 */
#include "core/agents/usage.h"

#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "base/testing/temp.h"

namespace olva::core::agents {
namespace {

namespace json = base::json;
using base::testing::ScopedEnv;

// Takes the parse result without checking it, so it must only be given valid JSON. Malformed
// snapshots go to read_usage_snapshot as text instead.
json::Value parse(std::string_view text) { return *json::parse(text); }

// For replies that must be accepted. A refusal is recorded with its text, and the empty list then
// lets the caller's comparison run to its end.
std::vector<Window> claude(std::string_view reply) {
  auto w = read_claude_usage_windows(parse(reply));
  EXPECT_TRUE(w) << w.error().message;
  return w.value_or(std::vector<Window>{});
}

// For replies that must be refused. An accepted one gives "no error", which shows up as a plain
// mismatch in the caller.
std::string claude_error(std::string_view reply) {
  auto w = read_claude_usage_windows(parse(reply));
  return w ? "no error" : w.error().message;
}

TEST(Usage, SnapshotJsonFormIsTheWireFormat) {
  UsageSnapshot out{"claude", std::nullopt, 1700000000, std::nullopt, availability::SignedOut{}, false, std::nullopt};
  // Absent optionals are written as null rather than left out, and an availability without content
  // is a bare string, not an object.
  EXPECT_EQ(json::write(out), R"({"agent":"claude","connection":null,"observed_at":1700000000,"identity":null,)"
                              R"("availability":"SignedOut","stale":false,"error":null})");
  UsageSnapshot reported{"codex", "w", 5, AgentIdentity{identity::Chatgpt{"a@b"}},
                         availability::Reported{{{"5 hours", 12.5, 100, 18000}, {"Weekly", 0, std::nullopt, std::nullopt}}},
                         true, "timed out"};
  std::string text = json::write(reported);
  EXPECT_EQ(text, R"({"agent":"codex","connection":"w","observed_at":5,"identity":{"Chatgpt":{"email":"a@b"}},)"
                  R"("availability":{"Reported":{"windows":[{"label":"5 hours","used_percent":12.5,"resets_at":100,)"
                  R"("duration_seconds":18000},{"label":"Weekly","used_percent":0.0,"resets_at":null,"duration_seconds":null}]}},)"
                  R"("stale":true,"error":"timed out"})");
  // White space after the document is accepted, while the first bad case below has other text
  // there and is refused. Writing the snapshot again must give the same bytes.
  auto back = read_usage_snapshot(text + " \n");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(json::write(*back), text);
  EXPECT_EQ(json::write(AgentIdentity{identity::ApiKey{}}), R"("ApiKey")");

  // Reading is more lenient than writing: connection, identity and error may be missing, an
  // unknown member is ignored, and a case without content may also come as an object holding null.
  auto signed_out = read_usage_snapshot(R"({"agent":"a","observed_at":1,"availability":{"SignedOut":null},"stale":false,"x":1})");
  ASSERT_TRUE(signed_out) << signed_out.error().message;
  EXPECT_TRUE(std::holds_alternative<availability::SignedOut>(signed_out->availability));
  // In order: text after the document, no stale flag, a fractional time, a fractional reset, a
  // negative duration, Reported without its windows, and a repeated member.
  for (std::string_view bad : {
           R"({"agent":"a","observed_at":1,"availability":"SignedOut","stale":false} x)",
           R"({"agent":"a","observed_at":1,"availability":"SignedOut"})",
           R"({"agent":"a","observed_at":1.5,"availability":"SignedOut","stale":false})",
           R"({"agent":"a","observed_at":1,"availability":{"Reported":{"windows":[{"label":"l","used_percent":1,"resets_at":1.5}]}},"stale":false})",
           R"({"agent":"a","observed_at":1,"availability":{"Reported":{"windows":[{"label":"l","used_percent":1,"duration_seconds":-60}]}},"stale":false})",
           R"({"agent":"a","observed_at":1,"availability":"Reported","stale":false})",
           R"({"agent":"a","agent":"b","observed_at":1,"availability":"SignedOut","stale":false})",
       })
    EXPECT_FALSE(read_usage_snapshot(bad)) << bad;
  auto fresh = new_usage_snapshot("claude", std::nullopt, std::nullopt, availability::SignedOut{});
  // The bound lies in November 2023, so this only shows that a current time was filled in.
  EXPECT_GT(fresh.observed_at, 1700000000);
  EXPECT_FALSE(fresh.stale);
}

TEST(Usage, ResetTimes) {
  // Empty text stands for a member that is not there and passes a null pointer, while "null"
  // passes a JSON null. Both succeed with no time, so the result holds an empty optional rather
  // than an error.
  auto reset = [](std::string_view text) {
    std::optional<json::Value> v;
    if (!text.empty()) v = parse(text);
    return parse_reset_time(v ? &*v : nullptr);
  };
  EXPECT_EQ(*reset(""), std::nullopt);
  EXPECT_EQ(*reset("null"), std::nullopt);
  EXPECT_EQ(*reset("1"), 1);
  EXPECT_EQ(*reset(R"("1970-01-02T00:00:00Z")"), 86400);
  // 02:00 at an offset of two hours is midnight UTC, and the fraction of a second is dropped.
  EXPECT_EQ(*reset(R"("2024-03-01T02:00:00.75+02:00")"), *reset(R"("2024-03-01T00:00:00Z")"));
  // Zero is refused as a number and also as the text of the epoch, which comes to the same value.
  // The large number does not fit a signed 64-bit integer, and 2023 had no 29 February.
  for (std::string_view bad : {"0", "-5", "1.5", "true", "[]", "{}", R"("yesterday")", R"("1970-01-01T00:00:00Z")",
                               "18446744073709551615", R"("2023-02-29T00:00:00Z")"})
    EXPECT_EQ(reset(bad).error().message, "The provider reported an invalid usage reset time") << bad;
}

TEST(Usage, ClaudeWindowsFromLimitsThenTheOlderKeys) {
  // The scoped weekly limit without a model name and the unknown kind are skipped, the latter
  // although it has no percent. The limits gave at least one window, so seven_day is not looked
  // at.
  auto w = claude(R"({"limits":[{"kind":"session","percent":12.5},{"kind":"weekly_scoped","percent":3,)"
                  R"("scope":{"model":{"display_name":"Opus"}}},{"kind":"weekly_scoped","percent":1},{"kind":"monthly"}],)"
                  R"("seven_day":{"utilization":40}})");
  EXPECT_EQ(w, (std::vector<Window>{{"5 hours", 12.5, std::nullopt, 18000}, {"Opus", 3, std::nullopt, 604800}}));
  // The list holds no kind that is known, so the older keys are used. A null five_hour counts as
  // not reported.
  auto older = claude(R"({"limits":[{"kind":"monthly","percent":5}],"five_hour":null,)"
                      R"("seven_day":{"utilization":40,"resets_at":"2024-05-06T00:00:00Z"}})");
  EXPECT_EQ(older, (std::vector<Window>{{"Weekly", 40, 1714953600, 604800}}));
  EXPECT_TRUE(claude("{}").empty());
  EXPECT_EQ(std::get<availability::Unsupported>(windows_availability({})).reason,
            "The provider did not report subscription limits");
  // Both ends of the range are checked, 101 and -1. A known kind without a percent and a window
  // that is not an object are refused with the same text instead of being skipped.
  for (std::string_view bad : {R"({"limits":[{"kind":"session","percent":101}]})", R"({"limits":[{"kind":"session","percent":-1}]})",
                               R"({"limits":[{"kind":"session"}]})", R"({"five_hour":3})"})
    EXPECT_EQ(claude_error(bad), "The provider reported an invalid usage percentage") << bad;
}

TEST(Usage, CodexAccountsAndWindows) {
  auto read = [](std::string_view text) { return read_codex_usage(parse(text)); };
  // The result is a pair, the identity first and the availability second. Minutes become seconds
  // here, so 300 gives 18000.
  auto chatgpt = read(R"({"account":{"type":"chatgpt","email":"me@x"},"rateLimits":{"rateLimits":{)"
                      R"("primary":{"usedPercent":5,"windowDurationMins":300},"secondary":{"usedPercent":50,"windowDurationMins":10080,"resetsAt":9}}}})");
  ASSERT_TRUE(chatgpt) << chatgpt.error().message;
  EXPECT_EQ(json::write(*chatgpt->first), R"({"Chatgpt":{"email":"me@x"}})");
  EXPECT_EQ(std::get<availability::Reported>(chatgpt->second).windows,
            (std::vector<Window>{{"5 hours", 5, std::nullopt, 18000}, {"Weekly", 50, 9, 604800}}));

  // With several limits each label is prefixed by the limit's name, or by its id when it has none:
  // "codex Daily" for 1440 minutes and "b Session" for 60.
  auto by_id = read(R"({"account":{"type":"chatgptAuthTokens"},"rateLimits":{"rateLimitsByLimitId":{)"
                    R"("a":{"limitName":"codex","primary":{"usedPercent":1,"windowDurationMins":1440}},)"
                    R"("b":{"primary":{"usedPercent":2,"windowDurationMins":60}}}}})");
  ASSERT_TRUE(by_id) << by_id.error().message;
  EXPECT_EQ(std::get<availability::Reported>(by_id->second).windows,
            (std::vector<Window>{{"codex Daily", 1, std::nullopt, 86400}, {"b Session", 2, std::nullopt, 3600}}));
  // A single limit gets no prefix, even though it has a name, and a window without a duration is
  // called "Session".
  auto one = read(R"({"account":{"type":"chatgpt"},"rateLimits":{"rateLimitsByLimitId":{"a":{"limitName":"x","primary":{"usedPercent":1}}}}})");
  EXPECT_EQ(std::get<availability::Reported>(one->second).windows[0].label, "Session");

  // With no account, requiresOpenaiAuth decides: true means signed out, false means that
  // subscription limits do not apply.
  EXPECT_TRUE(std::holds_alternative<availability::SignedOut>(read(R"({"account":null,"requiresOpenaiAuth":true})")->second));
  EXPECT_FALSE(read(R"({"account":null,"requiresOpenaiAuth":true})")->first);
  EXPECT_TRUE(std::holds_alternative<availability::Unsupported>(read(R"({"account":null,"requiresOpenaiAuth":false})")->second));
  EXPECT_EQ(read(R"({"account":3})").error().message, "Codex returned an invalid account for subscription usage");
  EXPECT_EQ(json::write(*read(R"({"account":{"type":"apiKey"}})")->first), R"("ApiKey")");
  // An account type that is not recognised is kept as given, even when it is empty, and is not an
  // error.
  EXPECT_EQ(json::write(*read(R"({"account":{"type":""}})")->first), R"({"Other":{"kind":""}})");
  // The last value is the smallest whole number of minutes that no longer fits in unsigned 64 bits
  // as seconds: 307445734561825861 * 60 is 45 more than the largest value.
  for (std::string_view mins : {"2.5", "-5", "307445734561825861"})
    EXPECT_EQ(read(std::string(R"({"account":{"type":"chatgpt"},"rateLimits":{"rateLimits":{"primary":{"usedPercent":1,"windowDurationMins":)") +
                   std::string(mins) + "}}}}")
                  .error()
                  .message,
              "The provider reported an invalid usage window")
        << mins;
}

TEST(Usage, ClaudeApiOrCloudFromSettingsAndEnvironment) {
  // Pins the variables so that the account of whoever runs the tests cannot decide the outcome.
  // The API key is set but empty on purpose, for the cases that look at the environment.
  ScopedEnv a("ANTHROPIC_API_KEY", ""), b("ANTHROPIC_BASE_URL", std::nullopt), c("ANTHROPIC_AUTH_TOKEN", std::nullopt),
      d("CLAUDE_CODE_USE_BEDROCK", std::nullopt), e("CLAUDE_CODE_USE_VERTEX", std::nullopt),
      f("CLAUDE_CODE_USE_FOUNDRY", std::nullopt);
  // The flag says whether the process's variables count in addition to the settings.
  auto uses = [](std::string_view settings, bool env) {
    json::Value s = parse(settings);
    return claude_uses_api_or_cloud(&s, env);
  };
  // Trailing slashes are ignored when comparing with the public API, so this is still a
  // subscription. Any other base counts as API or cloud use, the empty text included.
  EXPECT_FALSE(uses(R"({"env":{"ANTHROPIC_BASE_URL":"https://api.anthropic.com///"}})", false));
  EXPECT_TRUE(uses(R"({"env":{"ANTHROPIC_BASE_URL":"https://proxy.example"}})", false));
  EXPECT_TRUE(uses(R"({"env":{"ANTHROPIC_BASE_URL":""}})", false));
  EXPECT_TRUE(uses(R"({"env":{"ANTHROPIC_API_KEY":""}})", true));  // the empty process variable does not hide it
  EXPECT_TRUE(uses(R"({"env":{"CLAUDE_CODE_USE_VERTEX":"TRUE"}})", false));
  // The switch accepts "TRUE" in capitals, but "yes" does not turn it on.
  EXPECT_FALSE(uses(R"({"env":{"CLAUDE_CODE_USE_VERTEX":"yes"}})", false));
  EXPECT_TRUE(uses(R"({"apiKeyHelper":""})", false));
  // An empty variable in the process counts as unset, whereas an empty key in the settings above
  // counts as given.
  EXPECT_FALSE(uses("{}", true));
  // From here on the token is in the environment, so the same empty settings give different
  // answers depending on the flag alone.
  ScopedEnv token("ANTHROPIC_AUTH_TOKEN", "t");
  EXPECT_TRUE(uses("{}", true));
  EXPECT_FALSE(uses("{}", false));
  EXPECT_FALSE(claude_uses_api_or_cloud(nullptr, false));
}

}  // namespace
}  // namespace olva::core::agents
