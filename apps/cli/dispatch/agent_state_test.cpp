#include "cli/dispatch/agent_state.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/testing/temp.h"
#include "cli/dispatch/run.h"

namespace olva::cli::dispatch {
namespace {

namespace fs = std::filesystem;

// In a pane terminal (a pseudo-terminal as standard output, WX_TERMINAL_ID set) with reports
// running and a core that never answers: one clear escape, one request, and the run ends about a
// second later with the warning.
TEST(AgentStateInTerminal, ClearEscapeOnceThenTheCoreIsGivenOneSecond) {
  base::testing::TempDir dir("olva-agentstate");
  const fs::path& home = dir.path();
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::fflush(nullptr);  // the child's terminal must not get this process's buffered output
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    ::dup2(slave, 1);
    ::setenv("OLVA_HOME", home.c_str(), 1);
    ::setenv("WX_TERMINAL_ID", "term-1", 1);
    ::unsetenv("OLVA_LOG");
    base::log::init_logging(base::log::Surface::cli, "0.1.124");
    int asked = 0;
    register_agent_state_report([] {});
    set_terminal_label_clearer([&asked]() -> base::async::Task<base::Result<void>> {
      ++asked;
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::seconds(30));
      co_await never.async_wait(boost::asio::use_awaitable);
      co_return base::Result<void>{};
    });
    base::async::Runtime runtime(2);
    auto started = std::chrono::steady_clock::now();
    Cli cli;
    cli.command = Runtime{};
    std::atomic<bool> handed_over{false};
    int status = runtime.block_on(run_command(std::move(cli), handed_over));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::ofstream(home / "result") << status << " " << asked << " " << ms;
    runtime.shutdown();
    ::_exit(0);
  }
  ::close(slave);
  std::string out;
  int wstatus = 0;
  bool ended = false;
  // Bounded by the clock, not by a count of polls: once the child closes the terminal the master
  // reports a hang-up at once, and a count would run out before the child is reaped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    bool read_some = false;
    if (::poll(&p, 1, 10) > 0) {
      char buf[512];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        read_some = true;
      }
    }
    ended = ::waitpid(pid, &wstatus, WNOHANG) == pid;
    if (!ended && !read_some) ::usleep(5000);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wstatus, 0);
  }
  ::close(master);
  std::ifstream result(home / "result");
  int status = -1, asked = -1;
  long ms = -1;
  result >> status >> asked >> ms;
  std::stringstream log;
  log << std::ifstream(home / "log" / "olva.jsonl").rdbuf();

  ASSERT_TRUE(ended);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(asked, 1);
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 5000);
  const std::string escape = "\x1b]7501;state=clear\x1b\\";
  auto first = out.find(escape);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(escape, first + 1), std::string::npos);
  EXPECT_LT(out.find("olva-runtime 12"), first);  // the command's own output comes first
  EXPECT_NE(log.str().find("The core did not answer clearing what the agent was doing"), std::string::npos);
}

}  // namespace
}  // namespace olva::cli::dispatch
