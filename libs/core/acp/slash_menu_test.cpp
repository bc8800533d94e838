/*
 * Checks which composer texts open the menu, which commands it lists and which one the index
 * selects. The cases share one small command list where it suits and inspect the returned menu by
 * value, so they need no composer or agent.
 */
#include "core/acp/slash_menu.h"

#include <gtest/gtest.h>

namespace olva::core::acp {
namespace {

using pane::protocol::Command;

// Two of the three names begin with "re", so a prefix can keep more than one match yet drop
// "help".
std::vector<Command> offered() { return {{"review", "Review changes"}, {"resume", "Resume"}, {"help", "Help"}}; }

std::vector<std::string> names(const SlashMenu& m) {
  std::vector<std::string> out;
  for (const auto& c : m.matches) out.push_back(c.name);
  return out;
}

TEST(SlashMenu, OffersThePrefixMatchesInTheAgentsOrder) {
  auto all = slash_menu("/", offered(), 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(names(*all), (std::vector<std::string>{"review", "resume", "help"}));
  EXPECT_EQ(all->query, "");
  EXPECT_EQ(all->selected, 0u);
  EXPECT_EQ(all->completion, "/review ");
  EXPECT_EQ(all->matches[0].description, "Review changes");

  auto re = slash_menu("/RE", offered(), 0);
  ASSERT_TRUE(re);
  EXPECT_EQ(re->query, "re");
  EXPECT_EQ(names(*re), (std::vector<std::string>{"review", "resume"}));

  auto capital = slash_menu("/rev", {{"Review", ""}}, 0);
  ASSERT_TRUE(capital);
  EXPECT_EQ(capital->completion, "/Review ");

  // Equal names are neither merged nor sorted: each matching list entry yields its own match.
  auto twins = slash_menu("/a", {{"ab", "1"}, {"a", "2"}, {"ab", "3"}}, 0);
  ASSERT_TRUE(twins);
  EXPECT_EQ(names(*twins), (std::vector<std::string>{"ab", "a", "ab"}));
  EXPECT_EQ(matching_commands({{"re", ""}}, "rev").size(), 0u) << "a shorter name never matches";
  // Lowercasing is Unicode's, final sigma included.
  auto greek = slash_menu("/ΟΔΟΣ", {{"οδος", ""}, {"οδοσ", ""}}, 0);
  ASSERT_TRUE(greek);
  EXPECT_EQ(greek->query, "οδος");
  EXPECT_EQ(names(*greek), (std::vector<std::string>{"οδος"}));
}

TEST(SlashMenu, NoMenuOutsideATypedCommandName) {
  // White space closes the menu wherever it stands after the slash, while "/zzz" gives none
  // because nothing matches.
  for (const char* text : {"", "re", " /re", "/re ", "/re\tx", "/re\n", "/re\u00a0", "/re\u3000x", "/zzz"})
    EXPECT_FALSE(slash_menu(text, offered(), 0)) << text;
  EXPECT_FALSE(slash_menu("/", {}, 0));
}

TEST(SlashMenu, TheIndexWrapsAroundTheMatches) {
  // There are two matches, so 5 % 2 selects 1, and the largest 32-bit index, being odd, also
  // selects 1.
  struct Case {
    std::uint32_t index, selected;
  } cases[] = {{0, 0}, {1, 1}, {5, 1}, {4, 0}, {4294967295u, 1}};
  for (auto c : cases) {
    auto m = slash_menu("/re", offered(), c.index);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->selected, c.selected) << c.index;
    EXPECT_EQ(m->completion, "/" + m->matches[c.selected].name + " ");
  }
}

}  // namespace
}  // namespace olva::core::acp
