/*
 * Compares escaped output with expected text for control characters, direction overrides and
 * malformed UTF-8, then checks the mode that keeps line feeds.
 */
#include "base/terminal_text.h"

#include <gtest/gtest.h>

namespace olva::base {
namespace {

TEST(TerminalText, EscapesWhatATerminalWouldObey) {
  // Some literals are split because a hex escape takes in each hex digit that follows: "\x9b"
  // joined to "31m" would read 3 and 1 as part of it.
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain words, é and 日本", "plain words, é and 日本"},
      {"\x1b]52;c;SGVsbG8=\a", "\\u{1b}]52;c;SGVsbG8=\\u{7}"},
      {"\x1b[2J\x7f", "\\u{1b}[2J\\u{7f}"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"\xc2\x9b" "31m", "\\u{9b}31m"},                  // C1 control sequence introducer
      {"abc\xe2\x80\xae" "txt", "abc\\u{202e}txt"},      // right-to-left override
      {"\xff\xfe", "\\xff\\xfe"},                        // not UTF-8 at all
      {"\xe2\x80", "\\xe2\\x80"},                        // cut sequence
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},               // a surrogate
      {"\xc0\xaf", "\\xc0\\xaf"},                        // overlong
      {std::string_view("nul\0", 4), "nul\\u{0}"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_text(c.in), c.out) << c.in;
  EXPECT_EQ(terminal_text("one\ntwo\x1b", true), "one\ntwo\\u{1b}");
}

}  // namespace
}  // namespace olva::base
