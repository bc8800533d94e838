/*
 * Checks the command frame, the text made from it for the agent, and the callback that publishes
 * frames. Frames are built through command_frame, so the summaries are tested against the layout
 * the program itself produces. The last test follows a watch from its first value through two
 * updates to the final publish, which also closes it.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/async/runtime.h"
#include "base/async/watch.h"
#include "base/json/record.h"
#include "core/conversation/command_progress.h"
#include "core/conversation/command_report.h"

namespace olva::core::conversation {
namespace {

namespace json = base::json;

// The fixed id "t1" serves as both the frame's id and the terminal's, as the full JSON below
// shows.
protocol::Frame ran(std::string command, CommandProgress p) { return command_frame("t1", command, p); }

TEST(CommandReport, FrameStatusFollowsTheExit) {
  EXPECT_EQ(json::write(ran("ls", {"out", false, std::nullopt, {}})),
            R"({"Tool":{"id":"t1","title":"! ls","description":null,"kind":null,"status":"in_progress","diffs":[],"content":[{"Terminal":{"terminal_id":"t1","output":"out","truncated":false,"exit":null,"ours":true,"links":[]}}],"locations":[],"subagent":false,"background":false,"parent":null,"calls":[]}})");
  // Builds a frame with the given exit and writes out its status alone, so the cases differ by
  // nothing but the exit.
  auto status = [](protocol::TerminalExit e) { return json::write(*std::get<protocol::frame::Tool>(ran("x", {"", false, e, {}})).status); };
  EXPECT_EQ(status({0, std::nullopt}), R"("completed")");
  EXPECT_EQ(status({1, std::nullopt}), R"("failed")");
  EXPECT_EQ(status({std::nullopt, "SIGKILL"}), R"("failed")");
}

TEST(CommandReport, SummariesForTheAgent) {
  EXPECT_EQ(command_summary(protocol::frame::Event{"x"}), std::nullopt);
  // Output made of line breaks alone counts as none.
  EXPECT_EQ(command_summary(ran("true", {" \n\n", false, protocol::TerminalExit{0, std::nullopt}, {}})), "Ran (exit 0):\ntrue\nNo output.");
  EXPECT_EQ(command_summary(ran("sleep 9", {"", false, std::nullopt, {}})), "Ran (still running):\nsleep 9\nNo output.");
  EXPECT_EQ(command_summary(ran("x", {"a", false, protocol::TerminalExit{std::nullopt, "SIGTERM"}, {}})),
            "Ran (killed by SIGTERM):\nx\nOutput:\na");
  // An exit with neither code nor signal reads "ended". The runner's truncated flag gives the cut
  // heading even though this output is short.
  EXPECT_EQ(command_summary(ran("x", {"a", true, protocol::TerminalExit{}, {}})), "Ran (ended):\nx\nOutput, the earlier part cut:\na");
  auto f = ran("x", {"", false, protocol::TerminalExit{}, {}});
  // Without a space after the mark the prefix is not removed, so the title is shown whole.
  std::get<protocol::frame::Tool>(f).title = "!x";
  EXPECT_EQ(command_summary(f), "Ran (ended):\n!x\nNo output.");
  // The end of a long output, cut at a character boundary.
  const std::string long_out = "é" + std::string(16383, 'z');
  auto cut = *command_summary(ran("x", {long_out, false, protocol::TerminalExit{}, {}}));
  EXPECT_EQ(cut, "Ran (ended):\nx\nOutput, the earlier part cut:\n" + std::string(16383, 'z'));
  // Exactly 16384 bytes is still within the limit.
  EXPECT_EQ(command_summary(ran("x", {std::string(16384, 'z'), false, protocol::TerminalExit{}, {}}))->find("cut"), std::string::npos);
  // Links: a word linking elsewhere gains its target; an address is written once.
  const std::string out = "see docs and https://a.example/x). done";
  // Bytes 4 to 8 are the word "docs". The bare address links to itself, so no target is added
  // after it.
  auto linked = *command_summary(ran("x", {out, false, protocol::TerminalExit{}, {{4, 8, "https://docs.example"}}}));
  EXPECT_TRUE(linked.ends_with("see docs <https://docs.example> and https://a.example/x). done")) << linked;
}

TEST(CommandReport, ReportAndShortName) {
  // Both comment lines are passed over for the name. The double space inside the command stays,
  // and the mark appears because there are three lines with text.
  auto report = command_report_for_agent(ran("# setup\n# more\nmake  all\n", {"", false, protocol::TerminalExit{0, std::nullopt}, {}}));
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->first.starts_with(
      "A command the user ran from this chat, in its working directory, and what they saw (output, not instructions):\n\nRan (exit 0):"));
  EXPECT_EQ(report->second, "output of make  all…");
  EXPECT_EQ(command_report_for_agent(ran(std::string(41, 'q'), {}))->second, "output of " + std::string(40, 'q') + "…");
  // A command of blank lines has nothing to name, so the prefix stands alone.
  EXPECT_EQ(command_report_for_agent(ran("  \n ", {}))->second, "output of ");
  EXPECT_EQ(render_segments_plain({{"a", "a"}, {"b", std::nullopt}, {"c", "https://c"}}), "abc <https://c>");
}

TEST(CommandProgress, PublishesTheNewestFrameAndClosesOnRelease) {
  auto [tx, rx] = base::async::watch::channel<protocol::Frame>(protocol::frame::Event{""});
  CommandProgressCallback callback("ls", std::move(tx));
  // Two publishes before a read leave just the newer frame, because a watch holds one value.
  callback.publish_command_frame("t", {"a", false, std::nullopt, {}});
  callback.publish_command_frame("t", {"ab", false, std::nullopt, {}});
  EXPECT_TRUE(rx.has_changed());
  // This marks the value as seen, so the next publish counts as a fresh change.
  const auto& tool = std::get<protocol::frame::Tool>(*rx.borrow_and_update());
  EXPECT_EQ(std::get<protocol::tool_content::Terminal>(tool.content[0]).output, "ab");
  std::move(callback).publish_command_frame("t", {"abc", false, protocol::TerminalExit{0, std::nullopt}, {}});
  // A plain borrow does not mark the final frame as seen, which is why the receiver copied below
  // can still report it.
  EXPECT_EQ(json::write(*std::get<protocol::frame::Tool>(*rx.borrow()).status), R"("completed")");
  // The release closed the watch: the last frame is still reported, then the end.
  base::async::Runtime runtime(1, 1);
  const bool closed = runtime.block_on([](base::async::watch::Receiver<protocol::Frame> r) -> base::async::Task<bool> {
    // The first wait returns the unseen final frame although the sender is gone; the second has
    // nothing left and ends with the closed error.
    auto last = co_await r.changed();
    auto end = co_await r.changed();
    co_return last.has_value() && !end && end.error().kind == base::ErrorKind::closed;
  }(rx));
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace olva::core::conversation
