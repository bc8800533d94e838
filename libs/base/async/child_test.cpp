/*
 * Starts real programs (sh, sleep, cat) through Command and checks that killing or dropping a
 * Child reaches its whole process group, that output, exit codes and signals come back, and that
 * failed starts are reported as errors. Tests that have to await something run a coroutine to its
 * end with block_on, then judge the pids, status or output it returned. Deaths are observed
 * through /proc, independently of Child's own bookkeeping. Waits that could hang are bounded by
 * with_timeout, so a broken wait fails the test instead of stalling it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async/child.h"
#include "base/async/oneshot.h"
#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "base/testing/temp.h"

namespace olva::base::async {
namespace {

using namespace std::chrono_literals;

// Built on first use and shared by the tests, except the shutdown test, which must destroy a
// runtime of its own.
Runtime& rt() {
  static Runtime runtime(2, 2);
  return runtime;
}

// Ended means gone, or a zombie waiting for whoever inherited it to reap it.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name sits in parentheses and may itself contain spaces or ')', so the last ')'
  // ends it and the state letter is two further on: in "4242 (sleep) S 1" those are indexes 11 and
  // 13. An empty line counts as still running.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls, because a process disappears some time after the signal is sent. The pids are checked
// before the deadline, so even a zero limit gets one look.
bool all_end_within(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    bool all = true;
    for (pid_t p : pids) all = all && process_ended(p);
    if (all) return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::vector<pid_t> pids_in(const std::string& text) {
  std::vector<pid_t> out;
  std::istringstream in(text);
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

// Stops at `count` newlines, not at the end of the pipe, which would not come while the sleeps
// hold its write end open. One read may bring part of a line or several, so newlines are counted
// over everything gathered. A pipe that ends early throws out of async_read_some.
Task<Result<std::string>> read_lines(Child::Pipe& pipe, int count) {
  std::string got;
  std::vector<char> buf(256);
  while (std::count(got.begin(), got.end(), '\n') < count) {
    auto n = co_await pipe.async_read_some(boost::asio::buffer(buf), boost::asio::use_awaitable);
    got.append(buf.data(), n);
  }
  co_return got;
}

TEST(Child, DroppingItEndsItsGrandchildren) {
  std::vector<pid_t> pids = rt().block_on([]() -> Task<std::vector<pid_t>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = Command("sh")
                     .args({"-c", "sleep 100 & echo $!; sleep 100 & echo $!; wait"})
                     .set_stdout(Stdio::pipe)
                     .spawn(ex);
    if (!child) throw std::runtime_error(child.error().to_string());
    // Having both pids proves that both sleeps were started before the drop; dropping earlier
    // might leave no grandchildren to end.
    auto lines = co_await with_timeout(5s, read_lines(*child->stdout_pipe(), 2));
    if (!lines) throw std::runtime_error(lines.error().to_string());
    auto pids = pids_in(*lines);
    pids.push_back(child->id());
    co_return pids;
    // child dropped here
  }());
  // Two sleeps and the shell; an empty list would pass all_end_within without testing anything.
  ASSERT_EQ(pids.size(), 3u);
  EXPECT_TRUE(all_end_within(pids, 3s));
}

TEST(Child, RuntimeShutdownEndsAChildItsTaskWasWaitingFor) {
  pid_t pid = -1;
  {
    // Destroyed at the end of this block while the task is parked in wait(), so the child's end
    // has to come from unwinding that task, which runs ~Child.
    Runtime local(2, 1);
    auto [tx, rx] = oneshot::channel<pid_t>();
    // The sender is a parameter and so lives in the coroutine's frame; a capture would dangle,
    // since the lambda object dies with this statement while the task runs on.
    local.spawn([](oneshot::Sender<pid_t> started) -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto child = Command("sleep").arg("100").spawn(ex);
      if (!child) co_return;
      started.send(child->id());
      co_await child->wait();  // parked here when the runtime goes away
    }(std::move(tx)));
    auto got = local.block_on(with_timeout(5s, rx.recv()));
    ASSERT_TRUE(got) << got.error().to_string();
    pid = *got;
  }
  EXPECT_TRUE(all_end_within({pid}, 3s));
}

TEST(Child, KillEndsTheGroupAndWaitReportsTheSignal) {
  auto [status, pids] = rt().block_on([]() -> Task<std::pair<ExitStatus, std::vector<pid_t>>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = Command("sh")
                     .args({"-c", "sleep 100 & echo $!; wait"})
                     .set_stdout(Stdio::pipe)
                     .spawn(ex);
    if (!child) throw std::runtime_error(child.error().to_string());
    auto lines = co_await with_timeout(5s, read_lines(*child->stdout_pipe(), 1));
    if (!lines) throw std::runtime_error(lines.error().to_string());
    if (!child->kill()) throw std::runtime_error("kill failed");
    auto status = co_await with_timeout(5s, child->wait());
    if (!status) throw std::runtime_error(status.error().to_string());
    // The Child is still alive here: the grandchild must already be gone, not just on drop.
    co_return std::pair(*status, pids_in(*lines));
  }());
  EXPECT_EQ(status, (ExitStatus{std::nullopt, SIGKILL}));
  EXPECT_FALSE(status.success());
  EXPECT_EQ(status.to_string().rfind("killed by signal 9", 0), 0u);
  EXPECT_TRUE(all_end_within(pids, 3s));
}

TEST(Child, OutputEnvironmentFolderAndExitCode) {
  auto dir = std::filesystem::temp_directory_path();
  // Set in this process so that env_remove has something to take away; the shell prints "unset"
  // only if the variable did not reach it.
  base::testing::ScopedEnv dropped("OLVA_ASYNC_TEST_DROPPED", "yes");
  auto out = rt().block_on([](std::filesystem::path dir) -> Task<Result<Output>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = Command("sh")
                     .args({"-c", "echo \"$GREETING ${OLVA_ASYNC_TEST_DROPPED:-unset} $(pwd)\"; echo oops >&2; exit 3"})
                     .env("GREETING", "hello world")
                     .env_remove("OLVA_ASYNC_TEST_DROPPED")
                     .current_dir(dir)
                     .set_stdin(Stdio::null)
                     .set_stdout(Stdio::pipe)
                     .set_stderr(Stdio::pipe)
                     .spawn(ex);
    if (!child) co_return std::unexpected(child.error());
    co_return co_await with_timeout(5s, child->wait_with_output());
  }(dir));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->stdout_text, "hello world unset " + std::filesystem::canonical(dir).string() + "\n");
  EXPECT_EQ(out->stderr_text, "oops\n");
  EXPECT_EQ(out->status, (ExitStatus{3, std::nullopt}));
  EXPECT_EQ(out->status.to_string(), "exit code 3");
}

TEST(Child, StdinPipeFeedsTheChildAndClosingItEndsInput) {
  auto out = rt().block_on([]() -> Task<Result<Output>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = Command("cat")
                     .set_stdin(Stdio::pipe)
                     .set_stdout(Stdio::pipe)
                     .spawn(ex);
    if (!child) co_return std::unexpected(child.error());
    std::string big(300000, 'x');  // more than a pipe holds: the write must wait for the reader
    auto reader = [](Child& c) -> Task<Result<Output>> { co_return co_await c.wait_with_output(); };
    using namespace boost::asio::experimental::awaitable_operators;
    auto writer = [](Child::Pipe pipe, std::string data) -> Task<Result<void>> {
      co_return co_await write_all(pipe, data);
    };
    // wait_with_output closes the child's stdin, so the pipe is taken out first; a moved-from
    // optional still holds a value, hence the reset. The writer owns the pipe, and its destruction
    // gives cat the end of input it needs to exit.
    auto pipe = std::move(*child->stdin_pipe());
    child->stdin_pipe().reset();
    // Both must run at once: cat stops reading when its output pipe is full, so writing all 300000
    // bytes before reading any would block for good.
    auto both = co_await with_timeout(5s, writer(std::move(pipe), big) && reader(*child));
    if (!both) co_return std::unexpected(both.error());
    auto& [w, r] = *both;
    if (!w) co_return std::unexpected(w.error());
    co_return r;
  }());
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->stdout_text.size(), 300000u);
  EXPECT_TRUE(out->status.success());
}

TEST(Child, StartFailuresAreClearErrors) {
  struct Case {
    std::string program;
    ErrorKind kind;
  };
  // A bare name is searched for on PATH while one with a slash is used as a path, yet both report
  // not_found.
  for (const auto& c : std::vector<Case>{{"olva-no-such-program", ErrorKind::not_found},
                                         {"/nonexistent/olva-no-such-program", ErrorKind::not_found},
                                         {"", ErrorKind::invalid_input}}) {
    auto child = Command(c.program).spawn(rt().executor());
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error().kind, c.kind) << c.program << ": " << child.error().to_string();
  }
  // The lookup uses the child's PATH when it is given one.
  auto child = Command("sh").env("PATH", "/nonexistent").spawn(rt().executor());
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message, "could not start `sh`: not found on PATH");
}

TEST(Child, TryWaitAndSignalsWhileRunning) {
  auto status = rt().block_on([]() -> Task<Result<ExitStatus>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = Command("sleep").arg("100").spawn(ex);
    if (!child) co_return std::unexpected(child.error());
    auto early = child->try_wait();
    // The outer result is the query itself failing; a value in the inner optional would mean the
    // child had ended.
    if (!early || early->has_value()) co_return fail(ErrorKind::other, "a running child looked ended");
    // A wait is cancellable: a time limit ends it while the child runs on.
    auto limited = co_await with_timeout(30ms, child->wait());
    if (limited || limited.error().kind != ErrorKind::timed_out)
      co_return fail(ErrorKind::other, "the time limit did not end the wait");
    // The child must not inherit our ignored SIGPIPE or any blocked signal: SIGTERM ends it.
    if (auto s = child->signal_group(SIGTERM); !s) co_return std::unexpected(s.error());
    co_return co_await with_timeout(5s, child->wait());
  }());
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(status->signal, SIGTERM);
}

}  // namespace
}  // namespace olva::base::async
