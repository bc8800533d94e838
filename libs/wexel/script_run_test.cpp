/*
 * Runs the built script text through a real sh and compares everything it prints, so quoting,
 * order and exit status are checked together.
 */
#include "wexel/script_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "base/testing/temp.h"

namespace olva::wexel {
namespace {

// Runs the argv's script with a real sh in `folder`, `SHELL` set to echo so the final exec ends.
std::string run_by_sh(const std::vector<std::string>& argv, const std::string& folder) {
  // Quoted once more, since popen hands the whole line to a shell of its own first.
  std::string command = "cd " + sh_single_quoted(folder) + " && SHELL=/bin/echo sh -c " + sh_single_quoted(argv.at(2));
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(command.c_str(), "r"), ::pclose);
  if (!p) return {};
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  return out;
}

TEST(ScriptTerminal, SaysWhatRunsRunsTheWholeLineAndKeepsAShellOpen) {
  base::testing::TempDir dir("olva-script");
  const std::string folder = (dir.path() / "O'Brien").string();
  std::filesystem::create_directories(folder);
  const std::string command = "echo 'hi' && (exit 3)";
  auto argv = script_terminal_argv(folder, command);
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[0], "sh");
  EXPECT_EQ(argv[1], "-c");

  std::string out = run_by_sh(argv, folder);
  EXPECT_TRUE(out.starts_with("Machine: ")) << out;
  // The subshell's exit leaves the outer sh running to report 3. The empty line after hi comes
  // from the newline that starts the status text.
  EXPECT_NE(out.find("\nWorking folder: " + folder + "\nCommand: " + command + "\n\nhi\n\nScript exited with status 3\n"),
            std::string::npos)
      << out;
  // echo without arguments prints one newline, hence the second one at the end.
  EXPECT_TRUE(out.ends_with("status 3\n\n")) << "then the shell (echo here) runs: " << out;
}

}  // namespace
}  // namespace olva::wexel
