/*
 * Pins the built-in agent catalogue and the version helpers through plain calls with literal
 * inputs, without a fixture or a child process. The agent tests go from the row list through
 * lookup by id and display names to launch commands, where a configured command wins over the
 * catalogue's. The version tests fix which texts count as a version and how two of them compare.
 */
#include "core/agents/builtin_agents.h"

#include <gtest/gtest.h>

#include <set>

#include "core/agents/versions.h"

namespace olva::core::agents {
namespace {

TEST(BuiltinAgents, TwentyDistinctRowsInOrderEachWithAGuide) {
  auto rows = builtin_agents();
  ASSERT_EQ(rows.size(), 20u);
  // The two end rows pin the order, and the set below shows that no id occurs twice.
  EXPECT_EQ(rows.front().id, "olva-ai");
  EXPECT_EQ(rows.back().id, "grok");
  std::set<std::string_view> ids;
  for (const auto& row : rows) {
    ids.insert(row.id);
    // Stops the test here, because the next check dereferences the lookup's result.
    ASSERT_TRUE(find_catalogue_agent(row.id)) << row.id;
    EXPECT_TRUE(find_catalogue_agent(row.id)->starts_with("https://")) << row.id;
  }
  EXPECT_EQ(ids.size(), 20u);
  // Lookup takes the exact id: neither a capital letter nor the launch command codex-acp finds the
  // codex row.
  for (std::string_view other : {"Codex", "codex-acp", ""}) EXPECT_FALSE(find_catalogue_agent(other)) << other;
}

TEST(BuiltinAgents, DisplayNamesAndTheIdItselfWhenUnknown) {
  EXPECT_EQ(agent_display_name("claude"), "Claude");
  EXPECT_EQ(agent_display_name("qodercli"), "Qoder");
  EXPECT_EQ(agent_display_name("antigravity-cli"), "Antigravity");
  EXPECT_EQ(agent_display_name("olva-ai"), "Olva AI");
  for (std::string_view id : {"Claude", "claude ", "", "my-own"}) {
    std::string_view name = agent_display_name(id);
    EXPECT_EQ(name.data(), id.data());  // the caller's own text, not a copy
    EXPECT_EQ(name.size(), id.size());
  }
}

TEST(BuiltinAgents, LaunchNamesResolveFromSettingsThenCatalogueThenAsCommands) {
  std::map<std::string, std::string> configured{{"codex", "my-codex --fast"}};
  EXPECT_EQ(resolve_agent_name("codex", configured)->command_line, "my-codex --fast");
  EXPECT_EQ(resolve_agent_name("codex", {})->command_line, "codex-acp");
  EXPECT_EQ(resolve_agent_name("claude", {})->command_line, "CLAUDECODE= claude-agent-acp");
  EXPECT_EQ(resolve_agent_name("droid", {})->command_line,
            "DROID_DISABLE_AUTO_UPDATE=true FACTORY_DROID_AUTO_UPDATE_ENABLED=false droid exec --output-format acp-daemon");
  EXPECT_EQ(resolve_agent_name("olva-ai", {})->command_line, "olva runtime --agent olva-ai");
  // A text with an argument that matches no name is taken as a command, while the single word
  // nobody is refused.
  auto custom = resolve_agent_name("node agent.js", {});
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->command_line, "node agent.js");
  EXPECT_FALSE(resolve_agent_name("nobody", {}));
  // An entry whose value is not a string is dropped without losing the others.
  EXPECT_EQ(agents_table_of("[agents]\nmine = \"x --acp\"\nbad = 3\n"),
            (std::map<std::string, std::string>{{"mine", "x --acp"}}));
  EXPECT_TRUE(agents_table_of("not [toml").empty());
}

TEST(Versions, ReadsThreeNumbersAndNothingElse) {
  EXPECT_EQ(parse_version_numbers("1.2.3"), (VersionNumbers{1, 2, 3}));
  EXPECT_EQ(parse_version_numbers(" 1.2.3\n"), (VersionNumbers{1, 2, 3}));
  EXPECT_EQ(parse_version_numbers("+1.2.3"), (VersionNumbers{1, 2, 3}));
  // The largest 64-bit value still fits; one more is in the refused list below.
  EXPECT_EQ(parse_version_numbers("18446744073709551615.0.0"), (VersionNumbers{18446744073709551615ull, 0, 0}));
  for (std::string_view bad : {"1.2", "1.2.3.4", "v1.2.3", "1.2.3-beta", "1..3", "1. 2.3", "18446744073709551616.0.0",
                               "+.1.2", "-1.2.3", ""})
    EXPECT_FALSE(parse_version_numbers(bad)) << bad;
  // Parts compare as numbers: 9 is below 10, though as text 1.9.0 would sort after 1.10.0.
  EXPECT_EQ(compare_version_texts("1.9.0", "1.10.0"), VersionOrder::older);
  EXPECT_EQ(compare_version_texts("2.0.0", "1.99.99"), VersionOrder::newer);
  EXPECT_EQ(compare_version_texts("1.2.3", " 1.2.3"), VersionOrder::same);
  EXPECT_EQ(compare_version_texts(std::nullopt, "1.2.3"), VersionOrder::unknown);
  EXPECT_EQ(compare_version_texts("1.2", "1.2.0"), VersionOrder::unknown);
}

}  // namespace
}  // namespace olva::core::agents
