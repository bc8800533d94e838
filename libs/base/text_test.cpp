/*
 * Checks the text helpers against fixed inputs and expected results, chosen around the edges of
 * their ranges and around ill-formed UTF-8. The tests share no state. Where many inputs take the
 * same check, they sit in a local list that a loop walks.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace olva::base {
namespace {

using Words = std::vector<std::string_view>;

TEST(Text, Utf8CheckAndRepair) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\x80\x80", false, r + r},                       // stray continuation bytes: one each
      {"a\xF0\x9F\x98", false, "a" + r},                 // a cut-off sequence is one subpart
      {"\xE2\x82", false, r},
      {"\xC3", false, r},
      {"\xC0\xAF", false, r + r},                        // overlong two-byte form
      {"\xE0\x80\xAF", false, r + r + r},                // overlong: the lead cannot go on
      {"\xED\xA0\x80", false, r + r + r},                // surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},        // past U+10FFFF
      {"\xC3" "a", false, r + "a"},
      {"\xFF", false, r},
  };
  // Both functions run on each row because valid_utf8 returns early for text that is_valid_utf8
  // accepts: the valid rows cover the plain copy, the others the repair loop.
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(valid_utf8(c.in), c.repaired) << c.in;
  }
  EXPECT_EQ(latin1_to_utf8("caf\xE9 \x7F"), "caf\xC3\xA9 \x7F");
}

TEST(Text, UnicodeLowercase) {
  EXPECT_EQ(unicode_lowercase("ReVIEW"), "review");
  EXPECT_EQ(unicode_lowercase("ΟΔΟΣ ΟΔΟΣ"), "οδος οδος");  // word-final sigma
  EXPECT_EQ(unicode_lowercase("İ"), "i\u0307");            // one character becomes two
  // The literals are split because a hex escape takes in every hex digit after it, and b is one.
  EXPECT_EQ(unicode_lowercase("a\xff" "b"), "a\ufffd" "b");
}

TEST(Text, AppendUtf8) {
  // The rows pair the last code point of one encoded length with the first of the next: 0x7F and
  // 0x80, 0x7FF and 0x800, 0xFFFF and 0x10000.
  const std::pair<char32_t, std::string_view> cases[] = {
      {U'a', "a"},          {0x7F, "\x7F"},        {0x80, "\xC2\x80"},          {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      // Not scalar values: a surrogate and a number past the last code point.
      {0xD800, "\xEF\xBF\xBD"}, {0xDFFF, "\xEF\xBF\xBD"}, {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& [cp, utf8] : cases) {
    // The leading mark shows that append_utf8 adds to the string and keeps what was there.
    std::string out = "<";
    append_utf8(out, cp);
    EXPECT_EQ(out, "<" + std::string(utf8)) << static_cast<std::uint32_t>(cp);
  }
}

TEST(Text, Scalars) {
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  EXPECT_EQ(count_scalars(text), 4u);
  // Two scalars take three bytes here, so a cut counted in bytes would split é.
  EXPECT_EQ(first_scalars(text, 2), "a\xC3\xA9");
  EXPECT_EQ(first_scalars(text, 4), text);
  EXPECT_EQ(first_scalars(text, 9), text);
  EXPECT_EQ(first_scalars(text, 0), "");
}

TEST(Text, UnicodeSpace) {
  EXPECT_EQ(trim_unicode_space(" \t\n x y \xC2\xA0\xE3\x80\x80"), "x y");
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x83"), "");
  EXPECT_EQ(trim_unicode_space("\xC3\xA9"), "\xC3\xA9");
  // Malformed sequences are never white space: an overlong space, a stray NEL byte, a cut NBSP.
  EXPECT_EQ(trim_unicode_space("\xC0\xA0 a \x85"), "\xC0\xA0 a \x85");
  EXPECT_EQ(trim_unicode_space(" a\xC2"), "a\xC2");

  EXPECT_EQ(split_unicode_space("  one\ttwo\u00a0three\u3000four\r\nfive\u2028 "),
            (Words{"one", "two", "three", "four", "five"}));
  // Separators alone give no words at all, not one empty word.
  EXPECT_TRUE(split_unicode_space(" \n\t").empty());
  // No byte in these may act as a separator, so the whole text comes back as its only word.
  for (std::string_view glued : {"a\xC0\xA0" "b", "a\x85" "b", "a\xC2"})
    EXPECT_EQ(split_unicode_space(glued), Words{glued});
  for (char32_t cp : {U' ', U'\t', U'\r', U'\x85', U'\xA0', U'\x1680', U'\x2000', U'\x200A', U'\x2028', U'\x2029',
                      U'\x202F', U'\x205F', U'\x3000'})
    EXPECT_TRUE(is_unicode_space(cp)) << static_cast<std::uint32_t>(cp);
  // U+200B sits just past the 0x2000 to 0x200A range and 0x1F just below the space, so a range
  // that is one too wide fails here.
  for (char32_t cp : {U'a', U'\0', U'\x1F', U'\x200B', U'\xFEFF', U'\x180E'})
    EXPECT_FALSE(is_unicode_space(cp)) << static_cast<std::uint32_t>(cp);
}

TEST(Text, AsciiSpace) {
  for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) EXPECT_TRUE(is_ascii_space(c)) << int(c);
  // 0x08 and 0x0E border the 0x09 to 0x0D range; 0x85 and 0xA0 are white space as code points but
  // not as single bytes.
  for (char c : {'\0', '\x08', '\x0E', 'a', '\x85', '\xA0'}) EXPECT_FALSE(is_ascii_space(c)) << int(c);
  EXPECT_EQ(trim_ascii_space(" \t\v\f\r\n x y \n"), "x y");
  EXPECT_EQ(trim_ascii_space("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // no-break space is kept
  EXPECT_EQ(trim_ascii_space(" \n "), "");
  EXPECT_EQ(split_ascii_space("  ls  -la\t/tmp\n"), (Words{"ls", "-la", "/tmp"}));
  EXPECT_EQ(split_ascii_space("a\xC2\xA0" "b"), Words{"a\xC2\xA0" "b"});
  EXPECT_TRUE(split_ascii_space("").empty());
}

TEST(Text, Hex) {
  EXPECT_EQ(to_hex(std::vector<std::uint8_t>{0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
  EXPECT_EQ(to_hex({}), "");
  // The refused characters are the direct neighbours of the three digit ranges, such as / before 0
  // and : after 9.
  const std::pair<char, int> digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                                         {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}};
  for (auto [c, v] : digits) EXPECT_EQ(hex_digit(c), v) << c;
}

}  // namespace
}  // namespace olva::base
