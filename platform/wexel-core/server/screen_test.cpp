/*
 * Checks the scanners, the status report parser and the screen model by feeding literal terminal
 * bytes and comparing the results. The render tests mostly work as a round trip: the output of one
 * Screen is fed to a second of the same size, which must then show the same thing.
 */
#include "server/screen.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "server/terminal.h"

namespace olva::wexel_core {
namespace {

TEST(WexelOscScanner, FindsSequencesAcrossReads) {
  // The literal is split after \x07 because a hex escape would take the following b as another
  // digit. The third sequence is abandoned by CAN, so "0;x" must not appear.
  std::string out = "a\x1b]2;title\x07" "b\x1b]7501;state=working\x1b\\c\x1b]0;x\x18\x1b]0;y\x07";
  // Steps of one and three bytes cut sequences in the middle, including between ESC and its next
  // byte.
  for (std::size_t step : {std::size_t(1), std::size_t(3), out.size()}) {
    OscScanner s;
    std::vector<std::string> got;
    for (std::size_t i = 0; i < out.size(); i += step)
      for (auto& b : s.scan(std::string_view(out).substr(i, step))) got.push_back(b);
    EXPECT_EQ(got, (std::vector<std::string>{"2;title", "7501;state=working", "0;y"})) << step;
  }
}

TEST(WexelStatusReport, ReadsStateAppAndBase64Message) {
  auto s = parse_status_report("7501;state=blocked:app=olva:msg=d2FpdGluZyBmb3IgeW91");
  ASSERT_TRUE(s && s->is_object());
  EXPECT_EQ(s->at("state"), "blocked");
  EXPECT_EQ(s->at("app"), "olva");
  EXPECT_EQ(s->at("msg"), "waiting for you");
  EXPECT_TRUE(s->at("kind").is_null());
  // Clear gives a result that holds JSON null, unlike the empty result for a report without a
  // state or another OSC number.
  auto cleared = parse_status_report("7501;state=clear");
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->is_null());
  EXPECT_FALSE(parse_status_report("7501;app=x"));
  EXPECT_FALSE(parse_status_report("2;title"));
}

TEST(WexelScreen, KeepsScrolledLinesAndRendersTheScreen) {
  Screen screen(3, 10);
  screen.feed("one\r\ntwo\r\nthree\r\nfour  \r\nwide 漢字");
  // Five lines on three rows scroll two off the top.
  EXPECT_EQ(std::vector<std::string>(screen.history().begin(), screen.history().end()),
            (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(screen.rows(), (std::vector<std::string>{"three", "four", "wide 漢字"}));
  // Asks for one of the two history lines, so the copy's scrollback gets "two" and not "one".
  std::string replay = screen.render(1);
  Screen copy(3, 10);
  copy.feed(replay);
  EXPECT_EQ(copy.rows(), screen.rows());
  EXPECT_EQ(std::vector<std::string>(copy.history().begin(), copy.history().end()),
            (std::vector<std::string>{"two"}));
}

TEST(WexelScreen, RenderKeepsColoursAndAttributes) {
  Screen screen(2, 20);
  screen.feed("\x1b[1;31mred\x1b[0m plain \x1b[48;5;200mbg\x1b[0m");
  Screen copy(2, 20);
  copy.feed(screen.render(0));
  EXPECT_EQ(copy.rows(), screen.rows());
  // The copy's cells look like the original's, cell by cell.
  EXPECT_EQ(screen.render(0), copy.render(0));
  EXPECT_NE(screen.render(0).find("\x1b[0;1;31mred"), std::string::npos);
  EXPECT_NE(screen.render(0).find(";48;5;200mbg"), std::string::npos);
}

TEST(WexelScreen, ReplayPutsAClientInTheProgramsModes) {
  Screen screen(3, 10);
  screen.feed("main\x1b[?1049h\x1b[?1;2004h\x1b[?25l\x1b[?1000h\x1b[?1000lfull\x1b[?7777h");
  std::string replay = screen.render(10);
  EXPECT_EQ(replay.rfind("\x1b[?1049h", 0), 0u);           // the alternate screen comes first
  EXPECT_EQ(replay.find("main"), std::string::npos);        // its scrollback is not shown there
  EXPECT_NE(replay.find("full"), std::string::npos);
  // Numeric order, not the order in which the program set them.
  EXPECT_NE(replay.find("\x1b[?1h\x1b[?25l\x1b[?2004h"), std::string::npos);
  EXPECT_EQ(replay.find("1000"), std::string::npos);        // set and reset again: nothing to do
  EXPECT_EQ(replay.find("7777"), std::string::npos);        // not a mode the server follows
  // Leaving 1049 removes one entry and the full reset clears 1, 25 and 2004, so no private mode
  // remains to replay.
  screen.feed("\x1b[?1049l\x1b" "c");
  EXPECT_EQ(screen.render(0).find("\x1b[?"), std::string::npos);
}

TEST(WexelScreen, AnswersQueriesAndFocusReportsOnlyWhenAsked) {
  Screen screen(24, 80);
  screen.feed("\x1b[6n");  // where is the cursor?
  EXPECT_EQ(screen.take_answers(), "\x1b[1;1R");
  // Mode 1004 is still off, so gaining focus produces no bytes.
  screen.focus(true);
  EXPECT_EQ(screen.take_answers(), "");
  screen.feed("\x1b[?1004h");
  screen.focus(true);
  EXPECT_EQ(screen.take_answers(), "\x1b[I");
}

}  // namespace
}  // namespace olva::wexel_core
