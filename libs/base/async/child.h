#pragma once
// Child processes with piped standard streams, each the leader of its own process group so that
// ending it ends everything it started.
//
//   auto child = Command("git").args({"status", "--short"}).current_dir(repo)
//                    .set_stdout(Stdio::pipe).set_stderr(Stdio::pipe).spawn(co_await this_coro::executor);
//   if (!child) co_return fail(child.error());
//   auto out = co_await child->wait_with_output();    // stdout, stderr and the exit status
//
// Dropping a Child sends SIGKILL to its whole process group and reaps it: nothing it started
// lingers (a program that must outlive us detaches with setsid). A Child is used by one task at a
// time and must not outlive the io_context its pipes belong to.

#include <sys/types.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/runtime.h"
#include "base/result.h"

namespace olva::base::async {

/// What a child's standard stream is connected to.
enum class Stdio {
  inherit,  // this process's own stream
  null,     // /dev/null
  pipe,     // a pipe this process reads or writes through the Child
};

/// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code && *code == 0; }
  /// "exit code 2", "killed by signal 9 (Killed)".
  std::string to_string() const;
  bool operator==(const ExitStatus&) const = default;
};

/// What wait_with_output collected.
struct Output {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
};

class Child;

/// A program to start: argv, environment changes, working folder and standard streams.
class Command {
 public:
  /// `program` is a path, or a name looked up on the child's PATH.
  explicit Command(std::string program);

  Command& arg(std::string value);
  Command& args(std::vector<std::string> values);
  /// Sets a variable for the child.
  Command& env(std::string name, std::string value);
  /// Removes a variable from the child's environment.
  Command& env_remove(std::string name);
  /// Starts the child with only the variables set through env().
  Command& env_clear();
  Command& current_dir(std::filesystem::path dir);
  Command& set_stdin(Stdio how);
  Command& set_stdout(Stdio how);
  Command& set_stderr(Stdio how);
  /// Sends the child's standard error to the end of an existing file (opened without following a
  /// link); overrides set_stderr.
  Command& stderr_to_file(std::filesystem::path file);
  /// Starts the child in a session of its own with its three streams on the terminal device
  /// `slave` (a pseudo-terminal's other side), which becomes its controlling terminal; overrides
  /// the set_std* choices. The child still leads its process group.
  Command& in_terminal(std::filesystem::path slave);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& argv_tail() const { return args_; }

  /// Starts the program; its pipes belong to `ex`'s context. Fails with not_found when the program
  /// is not on PATH, else with the OS error of the start.
  Result<Child> spawn(const Executor& ex) const;
  /// As spawn(ex), on the current runtime.
  Result<Child> spawn() const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
  bool env_clear_ = false;
  std::optional<std::filesystem::path> cwd_;
  Stdio stdin_ = Stdio::inherit;
  Stdio stdout_ = Stdio::inherit;
  Stdio stderr_ = Stdio::inherit;
  std::optional<std::filesystem::path> stderr_file_;
  std::optional<std::filesystem::path> terminal_;
};

/// A running (or ended, not yet dropped) child process and the parent's ends of its pipes.
class Child {
 public:
  using Pipe = boost::asio::posix::stream_descriptor;

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  /// Kills the whole process group and reaps the child.
  ~Child();

  pid_t id() const { return pid_; }

  /// The parent's ends of the pipes (empty unless Stdio::pipe). Move one out to give it to another
  /// task; resetting stdin_pipe() closes the child's input.
  std::optional<Pipe>& stdin_pipe() { return stdin_; }
  std::optional<Pipe>& stdout_pipe() { return stdout_; }
  std::optional<Pipe>& stderr_pipe() { return stderr_; }

  /// Waits for the child to end without holding a thread. The child stays a zombie (so its pid and
  /// group cannot be reused) until the Child is dropped. Cancellable.
  Task<Result<ExitStatus>> wait();

  /// The exit status if the child has ended, nullopt if it still runs.
  Result<std::optional<ExitStatus>> try_wait();

  /// Closes stdin, reads stdout and stderr to their ends (each capped at `limit` bytes; more fails
  /// with invalid_input) and waits for the exit.
  Task<Result<Output>> wait_with_output(std::size_t limit = 64 << 20);

  /// SIGKILL to the whole process group.
  Result<void> kill();
  /// Any signal to the whole process group (SIGTERM for a polite stop).
  Result<void> signal_group(int sig);

 private:
  friend class Command;
  Child(pid_t pid, int pidfd, const Executor& ex);
  void destroy() noexcept;

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
  std::optional<Pipe> pidfd_;  // readable once the child has ended
  std::optional<Pipe> stdin_;
  std::optional<Pipe> stdout_;
  std::optional<Pipe> stderr_;
};

/// Reads `pipe` to its end; more than `limit` bytes fails with invalid_input.
Task<Result<std::string>> read_to_end(Child::Pipe& pipe, std::size_t limit = 64 << 20);

/// Writes all of `data` to `pipe`.
Task<Result<void>> write_all(Child::Pipe& pipe, std::string_view data);

}  // namespace olva::base::async
