#include "base/text.h"

#include <gtest/gtest.h>

namespace olva::base {
namespace {

TEST(Text, Utf8CheckAndRepair) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\x80\x80", false, r + r},                       // stray continuation bytes: one each
      {"a\xF0\x9F\x98", false, "a" + r},                 // a cut-off sequence is one subpart
      {"\xE0\x80\xAF", false, r + r + r},                // overlong: the lead cannot go on
      {"\xED\xA0\x80", false, r + r + r},                // surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},        // past U+10FFFF
      {"\xC3" "a", false, r + "a"},
      {"\xFF", false, r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(valid_utf8(c.in), c.repaired) << c.in;
  }
}

TEST(Text, TrimUnicodeSpace) {
  EXPECT_EQ(trim_unicode_space(" \t\n x y \xC2\xA0\xE3\x80\x80"), "x y");
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x83"), "");
  EXPECT_EQ(trim_unicode_space("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace olva::base
