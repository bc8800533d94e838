#include "core/agents/agent_accounts.h"

#include <gtest/gtest.h>

namespace olva::core::agents {
namespace {

namespace json = base::json;

TEST(AgentAccounts, AccountRowsRoundTripWithNullConnection) {
  auto rows = read_account_rows(
      R"([{"standing":{"reason":"no token","state":"unknown"},"name":"me","agent":"claude"},)"
      R"(["codex",null,"work",{"state":"signed_in","extra":1}]])");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(json::write(*rows),
            R"([{"agent":"claude","connection":null,"name":"me","standing":{"state":"unknown","reason":"no token"}},)"
            R"({"agent":"codex","connection":null,"name":"work","standing":{"state":"signed_in"}}])");
  EXPECT_EQ(json::write(std::vector<Account>{}), "[]");
}

TEST(AgentAccounts, ReadersRefuseWhatTheRecordsDoNotHold) {
  struct Case {
    const char* text;
    const char* error_start;
  } cases[] = {
      {R"([{"agent":"a","name":"n","standing":{"state":"provider"},"x":1}])", "unknown field `x`, expected one of `agent`, `connection`, `name`, `standing`"},
      {R"([{"agent":"a","name":"n","standing":{"state":"unknown"}}])", "missing field `reason`"},
      {R"([{"agent":"a","name":"n","standing":{"state":"unknown","reason":"r","why":1}}])", "unknown field `why`, expected `reason`"},
      {R"([{"agent":"a","name":"n","standing":{"state":"gone"}}])", "unknown variant `gone`, expected one of `signed_in`, `signed_out`, `provider`, `unknown`"},
      {R"([["a",null,"n"]])", "invalid length 3, expected struct Account with 4 elements"},
      {R"([{"agent":"a","agent":"b","name":"n","standing":{"state":"provider"}}])", "duplicate field `agent`"},
      {R"([{"agent":"a","name":"n","standing":{"state":"provider"}}] {})", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = read_account_rows(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message.starts_with(c.error_start)) << c.text << "\n" << r.error().message;
  }
}

TEST(AgentAccounts, SavedKeepsItsStateAndWritesAbsentFieldsAsNull) {
  for (const char* state : {"null", "7", R"("t")", "[1,{}]", R"({"z":1,"a":[true]})"}) {
    std::string text = R"({"command":[],"state":)";
    text.append(state).append("}");
    auto saved = read_saved(text);
    ASSERT_TRUE(saved) << text << ": " << saved.error().message;
    std::string expected = R"({"command":[],"package":null,"state":)";
    expected.append(state).append(R"(,"expires_at":null})");
    EXPECT_EQ(json::write(*saved), expected);
  }
  auto full = read_saved(
      R"({"expires_at":17,"state":{},"package":{"name":"n","source":"npm"},"command":["a","b"]})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(json::write(*full),
            R"({"command":["a","b"],"package":{"source":"npm","name":"n"},"state":{},"expires_at":17})");
  for (const char* bad : {R"({"command":[],"state":1,"expires_at":-1})", R"({"command":[],"state":1,"expires_at":1.5})",
                          R"({"command":[],"state":1,"expires_at":"1"})", R"({"command":[]})",
                          R"({"command":[],"state":1,"package":{"source":"s","name":"n","v":1}})",
                          R"({"command":[],"state":1} x)"})
    EXPECT_FALSE(read_saved(std::string_view(bad))) << bad;
}

}  // namespace
}  // namespace olva::core::agents
