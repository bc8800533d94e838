// The screen lines of a command in a pseudo-terminal, fed in blocks as its reads arrive, and the
// pipe runs' decoding of characters split between reads (with real processes).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/acp/peer_agent_test_support.h"
#include "core/acp/terminal_lines.h"
#include "core/acp/terminal_registry.h"
#include "core/acp/utf8_chunks.h"

namespace olva::core::acp {
namespace {

using testing::rt;

// Passes each block to its own feed() call, so a sequence or character cut at a block's end must
// be carried over by `lines` itself. The links are dropped here, and the caller can still ask
// `lines` for truncated() afterwards.
std::string feed_all(TerminalLines& lines, const std::vector<std::string>& blocks) {
  for (const auto& b : blocks) lines.feed(b);
  return lines.text_and_links().text;
}

TEST(TerminalLines, DrawsWhatTheSequencesSay) {
  struct Case {
    const char* what;
    std::vector<std::string> blocks;
    std::string text;
    std::uint64_t limit = 1'048'576;
    bool truncated = false;
  };
  // A row that stops after its text keeps the large limit and expects no truncation. In "delete
  // and insert cells" the cursor goes from column 6 back to 2, two cells go ("abef") and one blank
  // comes in ("ab ef"). In the limit row the 14 bytes exceed 10, and the whole first line goes,
  // not just its first 4 bytes. Literals such as "\x1b" "7cd" are split because a hex escape would
  // otherwise take the following hex digits too.
  const std::vector<Case> cases = {
      {"return overwrites", {"abc\rX"}, "Xbc"},
      {"progress bar redrawn in place", {"10%\r", "50%\r", "100%"}, "100%"},
      {"tab to the next stop", {"a\tb"}, "a       b"},
      {"cursor right pads", {"\x1b[10Cx"}, "          x"},
      {"alternate screen leaves nothing", {"before\n", "\x1b[?1049h", "full screen\x1b[5;5Hdrawn", "\x1b[?1049l", "after"},
       "before\nafter"},
      {"erase display keeps the rows, text ends at the cursor", {"one\ntwo\nthree\x1b[2J"}, "\n\n"},
      {"trailing spaces and blank lines below the cursor go", {"a   \n\n\x1b[A"}, "a\n"},
      {"limit drops the oldest lines", {"0123456789\nabc"}, "abc", 10, true},
      {"character split between blocks", {"caf\xC3", "\xA9"}, "caf\xC3\xA9"},
      {"ill-formed bytes become replacement characters", {"a\xFF" "b"}, "a\xEF\xBF\xBD" "b"},
      {"an unfinished character before a control", {"a\xC3\r\n"}, "a\xEF\xBF\xBD\n"},
      {"erase to end of line", {"hello\x1b[3D\x1b[K"}, "he"},
      {"delete and insert cells", {"abcdef\x1b[4D\x1b[2P\x1b[1@"}, "ab ef"},
      {"saved cursor", {"ab\x1b" "7cd\x1b" "8X"}, "abXd"},
  };
  for (const auto& c : cases) {
    // A new screen for each row, so no cursor position, saved cursor or truncation flag carries
    // over from the row before.
    TerminalLines lines(40, c.limit);
    EXPECT_EQ(feed_all(lines, c.blocks), c.text) << c.what;
    EXPECT_EQ(lines.truncated(), c.truncated) << c.what;
  }
}

TEST(TerminalLines, LinksModesAndTheLinkTableBound) {
  TerminalLines lines(40, 1'048'576);
  // The link's OSC is split between two blocks: the whole target still counts.
  lines.feed("see \x1b]8;;https://exa");
  lines.feed("mple.com/docs\x1b\\docs\x1b]8;;\x1b\\ and more");
  auto got = lines.text_and_links();
  EXPECT_EQ(got.text, "see docs and more");
  ASSERT_EQ(got.links.size(), 1u);
  // The range counts from the start of the text and its end is exclusive: "see " fills 0 to 3 and
  // "docs" 4 to 7, hence 4 and 8.
  EXPECT_EQ(got.links[0], (TerminalLink{4, 8, "https://example.com/docs"}));

  EXPECT_FALSE(lines.bracketed_paste());
  lines.feed("\x1b[?2004h");
  EXPECT_TRUE(lines.bracketed_paste());
  lines.feed("\x1b[?2004l");
  EXPECT_FALSE(lines.bracketed_paste());

  // A program that prints endless distinct links keeps the table bounded; the links still shown
  // keep their targets.
  TerminalLines many(40, 1'048'576);
  // The return after each "x" makes the next round overwrite the same cell, so of all the targets
  // fed just the newest is still on the screen.
  for (std::size_t i = 0; i < 3 * TerminalLines::kMaxLinks; ++i)
    many.feed("\x1b]8;;file:///f" + std::to_string(i) + "\x07x\x1b]8;;\x07\r");
  EXPECT_LE(many.link_count(), TerminalLines::kMaxLinks);
  auto last = many.text_and_links();
  ASSERT_EQ(last.links.size(), 1u);
  EXPECT_EQ(last.links[0].url, "file:///f" + std::to_string(3 * TerminalLines::kMaxLinks - 1));
}

// The decoder is used throughout without a reset, so each line depends on the bytes held by the
// one before. E2 82 is held until AC completes the character; F0 9F never completes, and finish()
// turns both bytes into a single replacement character and leaves nothing held for the next
// decode().
TEST(Utf8Chunks, HoldsOnlyUnfinishedCharacters) {
  Utf8Chunks d;
  EXPECT_EQ(d.decode("a\xE2\x82"), "a");
  EXPECT_EQ(d.decode("\xAC" "b"), "\xE2\x82\xAC" "b");
  EXPECT_EQ(d.decode("\xF0\x9F"), "");
  EXPECT_EQ(d.finish(), "\xEF\xBF\xBD");
  EXPECT_EQ(d.decode("\x80z"), "\xEF\xBF\xBDz");  // a stray continuation is not held
}

std::string run_to_end(TerminalRegistry& registry, TerminalCommand command) {
  auto id = registry.create(std::move(command));
  // The message is evaluated just when the check fails, so error() is not called on a successful
  // start.
  EXPECT_TRUE(id) << id.error().text();
  if (!id) return {};
  // The run task announces the exit after it has drained the pipes, so the output read after this
  // wait includes what the command printed last.
  auto exit = rt().block_on(registry.wait_for_exit(*id));
  EXPECT_TRUE(exit);
  auto out = registry.output(*id);
  return out ? out->output : std::string();
}

TEST(PipeRuns, CharactersSplitBetweenReadsAndTheLimit) {
  TerminalRegistry registry(rt().executor(), [](const std::string&, const TerminalSnapshot&) {});
  // The two bytes of é come in two writes a while apart, so in two reads.
  EXPECT_EQ(run_to_end(registry, {std::nullopt, "sh", {"-c", "printf 'caf\\303'; sleep 0.2; printf '\\251\\n'"}, {}, {}}),
            "caf\xC3\xA9\n");

  // Three times 1,048,576 bytes of "y\n" go well over the default limit. The text is ASCII, so the
  // cut never has to move to a character boundary and exactly the limit is kept; as both sizes are
  // even, the kept text starts at a "y".
  auto id = registry.create({std::nullopt, "sh", {"-c", "yes | head -c 3M"}, {}, {}});
  ASSERT_TRUE(id);
  ASSERT_TRUE(rt().block_on(registry.wait_for_exit(*id)));
  auto out = registry.output(*id);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->truncated);
  EXPECT_EQ(out->output.size(), kDefaultTerminalOutputLimit);
  EXPECT_TRUE(out->output.starts_with("y\ny\n") && out->output.ends_with("y\ny\n"));
}

}  // namespace
}  // namespace olva::core::acp
