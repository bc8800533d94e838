// Commands in a pseudo-terminal, run for real: typing (raw, as text, bracketed), an interactive
// shell, a full-screen program, hyperlinks from ls, and the output of a command that outlives
// the pipe run's exit.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/testing/temp.h"
#include "core/acp/peer_agent_test_support.h"
#include "core/acp/terminal_registry.h"

namespace olva::core::acp {
namespace {

using testing::rt;
using namespace std::chrono_literals;

TerminalCommand sh(std::string script) {
  return {std::nullopt, "sh", {"-c", std::move(script)}, {{"TERM", "xterm"}, {"LC_ALL", "C.UTF-8"}}, {}};
}

/// The output once it holds `needle` (or the last output after 10 s).
std::string output_with(TerminalRegistry& registry, const std::string& id, std::string_view needle) {
  std::string text;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    auto out = registry.output(id);
    if (!out) return {};
    text = out->output;
    if (text.find(needle) != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  return text;
}

TerminalExitStatus wait_exit(TerminalRegistry& registry, const std::string& id) {
  auto exit = rt().block_on(registry.wait_for_exit(id));
  EXPECT_TRUE(exit);
  return exit ? *exit : TerminalExitStatus{};
}

struct PtyRuns : ::testing::Test {
  TerminalRegistry registry{rt().executor(), [](const std::string&, const TerminalSnapshot&) {}};
};

TEST_F(PtyRuns, TypingRawAsTextAndBracketed) {
  // The program reads raw bytes and shows them with cat -v, so what arrived is visible.
  auto id = registry.create_in_pty(
      sh("stty raw -echo; printf 'plain\\n'; head -c 4 | cat -v; printf '\\033[?2004hpaste\\n'; head -c 18 | cat -v"));
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_NE(output_with(registry, *id, "plain").find("plain"), std::string::npos);
  ASSERT_TRUE(registry.type(*id, "y\n", true));      // a line typed: LF becomes CR
  ASSERT_TRUE(registry.type(*id, "\x03\x1b", false));  // raw bytes pass unchanged
  ASSERT_NE(output_with(registry, *id, "paste").find("paste"), std::string::npos);
  ASSERT_TRUE(registry.type(*id, "a\r\nb\x1b" "c\nd", true));
  EXPECT_EQ(wait_exit(registry, *id), (TerminalExitStatus{0, std::nullopt}));
  auto out = registry.output(*id);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output, "plain\ny^M^C^[paste\n^[[200~a^Mbc^Md^[[201~");
}

TEST_F(PtyRuns, InteractiveShell) {
  auto id = registry.create_in_pty({std::nullopt, "bash", {"--norc", "--noprofile", "-i"},
                                    {{"TERM", "xterm"}, {"PS1", "ready$ "}, {"HOME", "/tmp"}}, {}});
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_NE(output_with(registry, *id, "ready$").find("ready$"), std::string::npos);
  ASSERT_TRUE(registry.type(*id, "echo $((6*7))", true));
  ASSERT_TRUE(registry.type(*id, "\r", false));
  EXPECT_NE(output_with(registry, *id, "\n42").find("\n42"), std::string::npos);
  ASSERT_TRUE(registry.type(*id, "exit 3\r", false));
  EXPECT_EQ(wait_exit(registry, *id), (TerminalExitStatus{3, std::nullopt}));
}

TEST_F(PtyRuns, FullScreenProgramLeavesTheLinesAsTheyWere) {
  base::testing::TempDir dir;
  std::ofstream(dir.path() / "page.txt") << "inside the pager\n";
  auto id = registry.create_in_pty(sh("echo before; less " + (dir.path() / "page.txt").string() + "; echo after"));
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_NE(output_with(registry, *id, "before").find("before"), std::string::npos);
  std::this_thread::sleep_for(300ms);  // less draws its page on the alternate screen
  ASSERT_TRUE(registry.type(*id, "q", false));
  wait_exit(registry, *id);
  auto out = registry.output(*id);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output.find("inside the pager"), std::string::npos) << out->output;
  EXPECT_NE(out->output.find("before"), std::string::npos);
  EXPECT_NE(out->output.find("after"), std::string::npos);
}

TEST_F(PtyRuns, HyperlinksOfLs) {
  base::testing::TempDir dir;
  std::ofstream(dir.path() / "notes.md") << "x";
  auto command = sh("ls --hyperlink=always");
  command.cwd = dir.path();
  auto id = registry.create_in_pty(std::move(command));
  ASSERT_TRUE(id) << id.error().text();
  wait_exit(registry, *id);
  auto out = registry.output(*id);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->links.size(), 1u) << out->output;
  const auto& link = out->links[0];
  EXPECT_EQ(out->output.substr(link.start, link.end - link.start), "notes.md");
  EXPECT_TRUE(link.url.starts_with("file://") && link.url.ends_with("/notes.md")) << link.url;
}

TEST_F(PtyRuns, ErrorsAndTheFaultsOfPipeRuns) {
  auto pipes = registry.create(sh("sleep 9 & exit 0"));
  ASSERT_TRUE(pipes);
  // The background sleep keeps the pipes open; the exit is recorded after the grace time all the same.
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_exit(registry, *pipes), (TerminalExitStatus{0, std::nullopt}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(registry.type(*pipes, "x", true).error().text(), "terminal " + *pipes + " takes no typing");
  ASSERT_TRUE(registry.release(*pipes));
  EXPECT_EQ(registry.type(*pipes, "x", true).error().text(), "no terminal " + *pipes);

  auto missing = registry.create_in_pty({std::nullopt, "/no/such/program", {}, {}, {}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("could not run ")) << missing.error().text();
  auto next = registry.create_in_pty(sh("exit 0"));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "term-3");  // a failed start used its number
}

}  // namespace
}  // namespace olva::core::acp
