/*
 * The constructor starts the program at once, the caller may then write and close its input, and
 * wait() gathers both outputs and takes the exit status. Close the input before wait() when the
 * child reads to end of file, since wait() leaves it open. Both wait() and the destructor can kill
 * and reap the child, and reaped_ keeps the destructor from doing so a second time.
 */
#pragma once
// Runs the olva binary as a child process with its own environment and standard streams, with a
// time limit on every wait.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/testing/temp.h"

extern char** environ;

namespace olva::testing {

/// What a finished child left: exit status (-1 when killed for the time limit) and its output.
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

using base::testing::TempDir;

/// A running child with pipes on its three standard streams.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env_changes) {
    int in[2], out[2], err[2];
    (void)!::pipe2(in, O_CLOEXEC);
    (void)!::pipe2(out, O_CLOEXEC);
    (void)!::pipe2(err, O_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The pipes are close-on-exec, but a descriptor made by dup2 is not, so the child keeps only
    // 0, 1 and 2 of them.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      // An inherited variable that is to change is dropped here, so its name does not appear
      // twice. The value "\x01unset" is then skipped below, which removes the variable altogether.
      if (!env_changes.count(kv.substr(0, kv.find('=')))) env_text.push_back(kv);
    }
    for (const auto& [k, v] : env_changes)
      if (v != "\x01unset") env_text.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    std::string bin = OLVA_BINARY;
    argv.push_back(bin.data());
    // argv and envp hold bare pointers into bin, copy and env_text, so those must not grow or go
    // away before the spawn.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends are closed here first: a write end left open in this process would keep
    // out_ and err_ from ever reaching end of file.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  void write_input(const std::string& text) { (void)!::write(in_, text.data(), text.size()); }
  void close_input() {
    ::close(in_);
    // Tells the destructor that the descriptor is gone, as its number may since belong to another
    // file.
    in_ = -1;
  }

  /// Collects both outputs until the child ends, for at most `limit`.
  Finished wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    Finished f;
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      for (int i = 0; i < 2; ++i) {
        bool& open = i == 0 ? out_open : err_open;
        // A hang-up counts as readable, because output may still be waiting in the pipe; the read
        // that returns 0 marks the stream closed.
        if (!open || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) open = false;
        else (i == 0 ? f.out : f.err).append(buf, static_cast<std::size_t>(n));
      }
    }
    // A stream still open here means the limit ran out: the status stays -1 and the output read so
    // far is returned.
    if (out_open || err_open) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
      return f;
    }
    int st = 0;
    ::waitpid(pid_, &st, 0);
    reaped_ = true;
    // An exit with 2 gives 2, while a child ended by a signal gives -1, the same as one out of
    // time.
    f.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return f;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
};

}  // namespace olva::testing
