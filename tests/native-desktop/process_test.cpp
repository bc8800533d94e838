/*
 * Runs the real desktop binary as a child process and judges it from outside, by exit status, log
 * file and standard error. A Desktop spawns the child on construction, and its destructor kills
 * and reaps one that is still running. The tests poll for log text or for exit, each with a time
 * limit, so a hung child fails a test instead of blocking it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

/// olva-native started with its home in `home`, no display, and standard error in a file.
struct Desktop {
  pid_t pid = -1;
  std::filesystem::path err;

  Desktop(const std::filesystem::path& home, std::vector<std::string> args) : err(home / "stderr") {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      // Compares whole names: "DISPLAY=:0" gives "DISPLAY" and is dropped, while "DISPLAY_X=1" is
      // kept.
      auto name = kv.substr(0, kv.find('='));
      if (name != "OLVA_HOME" && name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "OLVA_LOG") env.push_back(kv);
    }
    env.push_back("OLVA_HOME=" + home.string());
    std::string bin = OLVA_NATIVE_BINARY;
    // Both arrays only point into `bin`, `args` and `env`, so those strings must not move or grow
    // until the spawn returns.
    std::vector<char*> argv{bin.data()}, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    EXPECT_EQ(::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Desktop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  /// The exit status, or -1 when it did not exit by itself within `limit` (then it is killed).
  int wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        // Already reaped, so the destructor must not signal this number, which the system may
        // reuse.
        pid = -1;
        // Death by a signal also gives -1, the same as a timeout.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    // `pid` stays set here, which leaves the kill to the destructor.
    return -1;
  }
};

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool wait_for_text(const std::filesystem::path& p, const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A file that does not exist yet reads as empty, so polling can begin before the child creates
    // it.
    if (read_all(p).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(DesktopProcess, StartsHeadlessWithoutADisplayAndQuitsOnSigterm) {
  // Declared before the child so that it is destroyed after it.
  olva::base::testing::TempDir home("olva-native");
  Desktop d(home.path(), {});
  auto log = home.path() / "log" / "olva.jsonl";
  ASSERT_TRUE(wait_for_text(log, "the desktop is starting", 10s)) << read_all(d.err);
  EXPECT_NE(read_all(log).find(R"("backend":"headless","display":false)"), std::string::npos);
  ASSERT_EQ(::kill(d.pid, SIGTERM), 0);
  EXPECT_EQ(d.wait(10s), 0) << read_all(d.err);
  // No polling needed: the child has already exited.
  EXPECT_NE(read_all(log).find("the desktop has quit"), std::string::npos);
}

TEST(DesktopProcess, AFailedHeadlessRunExitsWithStatusOneAndTheError) {
  olva::base::testing::TempDir home("olva-native");
  Desktop d(home.path(), {"reminders", "run"});
  EXPECT_EQ(d.wait(10s), 1);
  auto err = read_all(d.err);
  EXPECT_TRUE(err.starts_with("Error: ")) << err;
}

}  // namespace
