/*
 * Checks which part of a command line becomes the brief and how its white space is joined, then
 * where a long brief is cut.
 */
#include "core/acp/command_brief.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace olva::core::acp {
namespace {

// Only "eval" with exactly one space before the apostrophe opens a script, so the fourth case
// keeps its whole text, while an empty script gives an empty brief.
TEST(CommandBrief, UnwrapsTheFirstEvalAndMakesOneLine) {
  struct Case {
    std::string text, brief;
  } cases[] = {
      {"/bin/zsh -lc eval 'cd /src &&\n   make   test' ; echo done", "cd /src && make test"},
      {"bash -c eval 'unclosed  script", "bash -c eval 'unclosed script"},
      {"sh -c eval '' tail", ""},
      {"sh -c eval  'x' y", "sh -c eval 'x' y"},
      {"eval 'a'\\''b'", "a"},
      {"", ""},
      {" \t\n\u3000 ", ""},
      {"  Read   file\u00a0x.txt \n", "Read file x.txt"},
      {"Edit", "Edit"},
  };
  for (const auto& c : cases) EXPECT_EQ(command_brief(c.text), c.brief) << c.text;
}

TEST(CommandBrief, CutsAfterAHundredCharactersNeverInsideOne) {
  EXPECT_EQ(command_brief(std::string(100, 'a')), std::string(100, 'a'));
  EXPECT_EQ(command_brief(std::string(101, 'a')), std::string(100, 'a') + "\u2026");
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "\u20ac";  // three bytes each
  auto brief = command_brief(wide);
  // One hundred euro signs of three bytes make 300 bytes; the ellipsis is the 101st character
  // counted below.
  EXPECT_EQ(brief, wide.substr(0, 300) + "\u2026");
  EXPECT_EQ(base::count_scalars(brief), 101u);
  // Collapsing comes first: 50 one-letter words over long runs of spaces stay whole.
  std::string spaced;
  for (int i = 0; i < 50; ++i) spaced += "x          ";
  // 50 letters and 49 single spaces make 99.
  EXPECT_EQ(base::count_scalars(command_brief(spaced)), 99u);
}

}  // namespace
}  // namespace olva::core::acp
