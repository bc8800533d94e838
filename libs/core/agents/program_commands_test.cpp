/*
 * Checks program lookup, the environment that prepared commands pass on, and the retry when a
 * program file is busy. The fixture points the data folder at a temporary one and sets
 * `CLAUDECODE`, and real child processes show what was inherited.
 */
#include "core/agents/program_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "base/testing/temp.h"
#include "core/agents/agent_tools_test_support.h"

namespace olva::core::agents {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using base::testing::TempDir;

class ProgramCommands : public ::testing::Test {
 protected:
  /// What a real child started by the command has in its environment, one "NAME=value" a line.
  std::string child_env(base::async::Command command) { return testing::child_stdout(rt_, std::move(command)); }
  // Declared before `data_`, whose value is built from this path.
  TempDir dir_{"olva-programs"};
  // Set in this process, so a child without it shows that the command removed it.
  ScopedEnv claudecode_{"CLAUDECODE", "1"};
  ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
  base::async::Runtime rt_{2, 2};
};

TEST_F(ProgramCommands, ProgramsAreFoundAsPathsOrAlongTheFolders) {
  testing::write_script(dir_.path() / "b" / "tool", "exit 0\n");
  fs::create_directories(dir_.path() / "a" / "tool");  // a folder of that name is no program
  std::vector<fs::path> folders{dir_.path() / "a", dir_.path() / "b"};
  EXPECT_EQ(find_program_in_dirs("tool", folders), dir_.path() / "b" / "tool");
  EXPECT_EQ(find_program_in_dirs((dir_.path() / "b" / "tool").string(), {}), dir_.path() / "b" / "tool");
  EXPECT_EQ(find_program_in_dirs((dir_.path() / "a" / "tool").string(), folders), std::nullopt) << "a path is not searched";
  EXPECT_EQ(find_program_in_dirs("", folders), std::nullopt);
  {
    ScopedEnv unset("PATH", std::nullopt);
    // With `PATH` unset there are no folders to search, so even `sh` is not found.
    EXPECT_EQ(find_program_in_path("sh"), std::nullopt);
  }
  EXPECT_EQ(join_search_path({"/a", "/b c"}), "/a:/b c");
  EXPECT_EQ(join_search_path({"/a", "/b:c"}), std::nullopt);
  // The fixed folders also end in `/usr/bin`, so three equal entries meet here and have to become
  // one.
  ScopedEnv path("PATH", "/usr/bin:/usr/bin:/bin");
  auto dirs = tool_search_dirs();
  for (std::size_t i = 1; i < dirs.size(); ++i) EXPECT_NE(dirs[i], dirs[i - 1]);
  EXPECT_EQ(dirs.back(), fs::path("/bin"));
}

TEST_F(ProgramCommands, AgentProgramsNeverInheritClaudeCodeAndRunByThemselvesOnTheSearchPath) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  std::string alone = child_env(agent_cli_command({"/usr/bin/env", {}}));
  // The added newline lets a match at the very first line of the output count as well.
  EXPECT_EQ(("\n" + alone).find("\nCLAUDECODE="), std::string::npos);
  // The agent tools folder comes after the inherited entries, so a program on `PATH` wins over one
  // installed there.
  EXPECT_NE(("\n" + alone).find("\nPATH=/usr/bin:/bin:" + (dir_.path() / "data" / "olva" / "agent-tools" / "bin").string() + "\n"),
            std::string::npos)
      << alone;
  // An interpreter with its script keeps the inherited PATH.
  std::string interpreted = child_env(agent_cli_command({"/usr/bin/env", {"-u", "NOTHING"}}));
  EXPECT_NE(("\n" + interpreted).find("\nPATH=/usr/bin:/bin\n"), std::string::npos) << interpreted;
  EXPECT_EQ(("\n" + interpreted).find("\nCLAUDECODE="), std::string::npos);
}

TEST_F(ProgramCommands, AProgramStillBeingWrittenIsStartedOnceItIsClosed) {
  fs::path tool = dir_.path() / "fresh-tool";
  testing::write_script(tool, "exit 7\n");
  // On Linux, a file open for writing cannot be executed and the start fails with ETXTBSY, which
  // is the state a fresh install can leave for a moment.
  int writer = ::open(tool.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  // Closing after 100 milliseconds takes about five pauses of 20, well within the 25 allowed.
  std::thread closer([writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(writer);
  });
  // The script's 7 proves that it ran; -1 stands for a failed start and -2 for an end without an
  // exit code.
  auto code = rt_.block_on([](base::async::Command c) -> base::async::Task<int> {
    auto child = co_await spawn_retrying_busy(std::move(c));
    if (!child) co_return -1;
    auto status = co_await child->wait();
    co_return status && status->code ? *status->code : -2;
  }(base::async::Command(tool.string())));
  closer.join();
  EXPECT_EQ(code, 7);
  // Busy for longer than the retries last, the start fails with the system's word for it.
  writer = ::open(tool.c_str(), O_WRONLY);
  // The writer stays open for the whole call, so this one uses up the retries, about half a
  // second, before it reports the error.
  auto busy = rt_.block_on([](base::async::Command c) -> base::async::Task<int> {
    auto child = co_await spawn_retrying_busy(std::move(c));
    co_return child ? 0 : child.error().os_error;
  }(base::async::Command(tool.string())));
  ::close(writer);
  EXPECT_EQ(busy, ETXTBSY);
}

}  // namespace
}  // namespace olva::core::agents
