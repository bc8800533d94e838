/*
 * Starts programs with posix_spawn and lets the caller wait for them, signal them and talk to them
 * over pipes. Command's setters only record wishes; spawn turns them into environment, argument
 * and file-action lists, then hands the pid, the pidfd and the parent's pipe ends to a Child.
 * Waiting learns the exit status without reaping, so the pid and its process group stay reserved
 * until the Child is destroyed or assigned over, which kills the group and reaps the leader.
 */
#include "base/async/child.h"
#include "base/fs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <cstring>

// POSIX leaves declaring this variable to the program that uses it.
extern char** environ;

namespace olva::base::async {
namespace {


/// Moves `fd` to a number above the standard streams, so that wiring 0..2 in the child cannot
/// clobber another pipe end.
Result<Fd> above_stdio(int fd) {
  // Owned from the start, so the descriptor is closed on failure, and the low-numbered original is
  // closed once it has been duplicated. A low number turns up when the parent itself runs with a
  // standard stream closed, because new descriptors take the lowest free number.
  Fd owned(fd);
  if (fd > 2) return owned;
  // Picks the lowest free number from 3 up. The CLOEXEC variant is needed because a plain
  // duplicate would lose the close-on-exec flag.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(os_error("could not duplicate a pipe"));
  return Fd(moved);
}

// The ends are named by the process that holds them, not by direction.
struct PipePair {
  Fd parent;
  Fd child;
};

Result<PipePair> make_pipe(bool child_reads) {
  int fds[2];
  // Close-on-exec is set atomically with creation: otherwise a program started from another thread
  // at that moment could inherit an end and hold the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error("could not create a pipe"));
  // Both ends get an owner before anything can fail, so a failed move of the first still closes
  // the second.
  Fd r(fds[0]), w(fds[1]);
  auto rr = OLVA_TRY(above_stdio(r.release()));
  auto ww = OLVA_TRY(above_stdio(w.release()));
  if (child_reads) return PipePair{std::move(ww), std::move(rr)};
  return PipePair{std::move(rr), std::move(ww)};
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // The regular-file test is needed because execute permission on a directory means it may be
  // searched, so access alone would accept one.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Tries the directories from left to right and returns the first match. An empty entry means the
// current directory: "/a::/b" is searched as "/a", "." and "/b", and an empty list as "." alone.
std::optional<std::string> find_on_path(const std::string& name, const std::string& path_list) {
  std::size_t start = 0;
  for (;;) {
    auto end = path_list.find(':', start);
    std::string dir = path_list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

// Takes the error number as an argument because posix_spawn returns it instead of setting errno.
std::unexpected<Error> spawn_error(const std::string& program, int err) {
  return fail(os_error("could not start `" + program + "`", err));
}

// Cancellation travels as an exception through this toolkit; other I/O errors become values.
void rethrow_if_cancelled(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace

std::string ExitStatus::to_string() const {
  // try_wait fills in either the code or the signal. Signal 9, for instance, reads "killed by
  // signal 9 (Killed)" with glibc.
  if (code) return "exit code " + std::to_string(*code);
  if (signal) {
    const char* name = ::strsignal(*signal);
    return "killed by signal " + std::to_string(*signal) + (name ? std::string(" (") + name + ")" : "");
  }
  return "unknown exit status";
}

Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}
Command& Command::args(std::vector<std::string> values) {
  for (auto& v : values) args_.push_back(std::move(v));
  return *this;
}
// Changes are kept in call order and replayed by spawn, so the last one for a name wins.
Command& Command::env(std::string name, std::string value) {
  env_.emplace_back(std::move(name), std::move(value));
  return *this;
}
Command& Command::env_remove(std::string name) {
  // An absent value marks a removal, which differs from setting the variable to an empty string.
  env_.emplace_back(std::move(name), std::nullopt);
  return *this;
}
// Also forgets the changes recorded so far: only env calls made after this one reach the child.
Command& Command::env_clear() {
  env_clear_ = true;
  env_.clear();
  return *this;
}
Command& Command::current_dir(std::filesystem::path dir) {
  cwd_ = std::move(dir);
  return *this;
}
Command& Command::set_stdin(Stdio how) {
  stdin_ = how;
  return *this;
}
Command& Command::set_stdout(Stdio how) {
  stdout_ = how;
  return *this;
}
Command& Command::set_stderr(Stdio how) {
  stderr_ = how;
  return *this;
}
// Takes precedence over set_stderr. The file must already exist, as it is opened without O_CREAT;
// output is appended, and a symbolic link as the last path component is refused. A failed open
// surfaces as an error from spawn.
Command& Command::stderr_to_file(std::filesystem::path file) {
  stderr_file_ = std::move(file);
  return *this;
}
// Overrides the settings of the three streams, stderr_to_file included, and makes the child a
// session leader.
Command& Command::in_terminal(std::filesystem::path slave) {
  terminal_ = std::move(slave);
  return *this;
}

Result<Child> Command::spawn() const { return spawn(Runtime::current().executor()); }

Result<Child> Command::spawn(const Executor& ex) const {
  if (program_.empty()) return fail(ErrorKind::invalid_input, "no program to start");

  // The child's environment, in the parent's order with changes applied.
  std::vector<std::pair<std::string, std::string>> env;
  if (!env_clear_) {
    // environ itself can be null, for example after clearenv.
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      // Split at the first equals sign, so "A=b=c" gives the name A and the value "b=c".
      auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : env_) {
    // The old entry goes first, so a name set again appears once, at the end of the list, and a
    // removal needs nothing more.
    std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
    if (value) env.emplace_back(name, *value);
  }

  // The program is found on the child's PATH (the parent's when the child's has none), as a
  // shell would for the environment it runs in.
  std::string path = program_;
  // A name with a slash is a path already and skips the search.
  if (program_.find('/') == std::string::npos) {
    std::optional<std::string> path_list;
    for (const auto& [name, value] : env)
      if (name == "PATH") path_list = value;
    if (!path_list) {
      const char* own = ::getenv("PATH");
      path_list = own ? own : "/usr/local/bin:/usr/bin:/bin";
    }
    auto found = find_on_path(program_, *path_list);
    if (!found) return fail(ErrorKind::not_found, "could not start `" + program_ + "`: not found on PATH");
    path = *found;
  }

  std::vector<std::string> env_lines;
  env_lines.reserve(env.size());
  for (auto& [name, value] : env) env_lines.push_back(name + "=" + value);
  // Pointers are taken only after env_lines is complete: growing the vector would move the
  // strings, and short ones keep their characters inside the string object. The list must end with
  // a null pointer.
  std::vector<char*> envp;
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings;
  // The program sees its name as the caller gave it, not the path found by the search.
  argv_strings.push_back(program_);
  for (const auto& a : args_) argv_strings.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Frees both spawn objects on each way out, including the early returns hidden in OLVA_TRY.
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  // As owners these arrays close the pipes already made if a later step fails.
  Fd parent_ends[3];
  Fd child_ends[3];
  Stdio modes[3] = {stdin_, stdout_, stderr_file_ ? Stdio::inherit : stderr_};
  if (terminal_) {
    // Opened after the new session begins, so the first open makes it the controlling terminal.
    posix_spawn_file_actions_addopen(&actions, 0, terminal_->c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
    // Inherit adds no file action, so the loop below leaves the terminal wiring alone.
    for (auto& m : modes) m = Stdio::inherit;
  } else if (stderr_file_)
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file_->c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW, 0);
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::pipe) {
      // Stream 0 is the one the child reads from; for 1 and 2 it writes.
      auto p = OLVA_TRY(make_pipe(/*child_reads=*/i == 0));
      parent_ends[i] = std::move(p.parent);
      child_ends[i] = std::move(p.child);
      // dup2 leaves the copy without close-on-exec, so the stream survives the exec. This relies
      // on the source being above 2, which make_pipe ensures.
      posix_spawn_file_actions_adddup2(&actions, child_ends[i].fd, i);
    } else if (modes[i] == Stdio::null) {
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // File actions run in the order they were added, so the directory changes after the opens: a
  // relative terminal or stderr file is resolved against the parent's directory.
  if (cwd_) posix_spawn_file_actions_addchdir_np(&actions, cwd_->c_str());
  // Nothing but the three streams crosses into the child, whatever lacks close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // A new process group led by the child, and signals as a fresh program expects them (we ignore
  // SIGPIPE ourselves; the child must not inherit that).
  sigset_t defaults, mask;
  // All signals go back to their default action except SIGKILL and SIGSTOP, whose action cannot be
  // changed. The empty mask unblocks whatever the calling thread had blocked.
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&mask);
  // A session leader leads its process group already (and may not set one).
  posix_spawnattr_setflags(&attr, static_cast<short>((terminal_ ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
                                                     POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  // Zero means a new group numbered like the child's pid. The kill(-pid_) calls below depend on
  // that; a session leader gets such a group by itself.
  if (!terminal_) posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &mask);

  pid_t pid = -1;
  int err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  if (err != 0) return spawn_error(program_, err);
  // The parent must let go of the child's ends. While it held a write end itself, reading the
  // child's output would never reach end of file.
  for (auto& c : child_ends) c.reset();

  // The pid cannot have been reused, since the child is not reaped yet. On failure the result is
  // -1 and waiting falls back to polling.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);

  // From here on the Child owns the process: leaving early, for example by an exception below,
  // kills and reaps it.
  Child child(pid, pidfd, ex);
  // release() hands the descriptor over, so that it is not closed a second time when parent_ends
  // goes out of scope.
  if (parent_ends[0].fd >= 0) child.stdin_.emplace(ex, parent_ends[0].release());
  if (parent_ends[1].fd >= 0) child.stdout_.emplace(ex, parent_ends[1].release());
  if (parent_ends[2].fd >= 0) child.stderr_.emplace(ex, parent_ends[2].release());
  return child;
}

Child::Child(pid_t pid, int pidfd, const Executor& ex) : pid_(pid) {
  if (pidfd >= 0) pidfd_.emplace(ex, pidfd);
}

// The source is left with pid -1, which keeps its destructor from killing the process that now
// belongs here.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      status_(std::move(other.status_)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Assigning over a running child kills it and waits for its end before the new one moves in.
    destroy();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    status_ = std::move(other.status_);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { destroy(); }

void Child::destroy() noexcept {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  pidfd_.reset();
  // The pid check matters as much as the reaped flag: with pid_ at -1, kill(pid_) would go to
  // every process we may signal, and with 0 to our own group.
  if (pid_ > 0 && !reaped_) {
    // The leader is unreaped (alive or a zombie), so its pid still names our group.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    // Blocks until the leader is gone, which SIGKILL makes short in the usual case. A wait
    // interrupted by a signal is repeated, otherwise a zombie would stay behind.
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  pid_ = -1;
}

// Three outcomes: an error, an empty optional while the child still runs, or its status. The
// status is cached, so later calls answer without asking the system.
Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail(ErrorKind::invalid_input, "no child process");
  // Zeroed because waitid with WNOHANG succeeds even when nothing has ended; si_pid still being 0
  // is then the sign that the child runs.
  siginfo_t info{};
  // WNOWAIT: learn the status but leave the zombie, keeping the pid and group ours until drop.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return fail(os_error("could not wait for process " + std::to_string(pid_)));
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  ExitStatus s;
  // With WEXITED the child has either exited or been killed, with or without a core dump.
  // si_status holds the exit code in the first case and the signal number otherwise.
  if (info.si_code == CLD_EXITED)
    s.code = info.si_status;
  else
    s.signal = info.si_status;
  status_ = s;
  return status_;
}

// Checks first and sleeps only if the child still runs, then checks again after each wake-up, so a
// child that ended earlier is reported without waiting.
Task<Result<ExitStatus>> Child::wait() {
  for (;;) {
    auto now = try_wait();
    if (!now) co_return std::unexpected(now.error());
    if (*now) co_return **now;
    if (pidfd_) {
      boost::system::error_code ec;
      // A pidfd becomes readable when its process ends.
      co_await pidfd_->async_wait(Pipe::wait_read, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      rethrow_if_cancelled(ec);
      if (ec) co_return fail(Error(ErrorKind::io, "could not wait for process " + std::to_string(pid_) + ": " + ec.message()));
    } else {
      // No pidfd (old kernel): poll without holding a thread.
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(10));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
  }
}

// The limit holds for each stream separately, so up to twice that much can be returned. A stream
// that was not piped gives an empty string.
Task<Result<Output>> Child::wait_with_output(std::size_t limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Closes our end of the child's input; a child that reads until end of file would otherwise
  // never finish.
  stdin_.reset();
  auto read_optional = [](std::optional<Pipe>* pipe, std::size_t cap) -> Task<Result<std::string>> {
    if (!*pipe) co_return std::string();
    co_return co_await read_to_end(**pipe, cap);
  };
  // Both pipes are drained at the same time: read one after the other, a child that fills the
  // second pipe would block and never close the first. A failed read is a Result value, not an
  // exception, so it does not cut the other one short.
  auto [out, err] = co_await (read_optional(&stdout_, limit) && read_optional(&stderr_, limit));
  if (!out) co_return std::unexpected(out.error());
  if (!err) co_return std::unexpected(err.error());
  auto status = co_await wait();
  if (!status) co_return std::unexpected(status.error());
  co_return Output{*status, std::move(*out), std::move(*err)};
}

// Only sends the signal; the status is still learned through wait, and reaping is left to the
// destructor.
Result<void> Child::kill() { return signal_group(SIGKILL); }

Result<void> Child::signal_group(int sig) {
  if (pid_ <= 0 || reaped_) return fail(ErrorKind::invalid_input, "no child process");
  // A group with no processes left counts as success, since there is nobody to signal.
  if (::kill(-pid_, sig) != 0 && errno != ESRCH)
    return fail(os_error("could not signal process group " + std::to_string(pid_)));
  // The leader may have moved to another group; it is still ours to signal while unreaped.
  if (!status_) ::kill(pid_, sig);
  return {};
}

Task<Result<std::string>> read_to_end(Child::Pipe& pipe, std::size_t limit) {
  std::string data;
  std::vector<char> buf(65536);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(boost::asio::buffer(buf),
                                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Appended before looking at the error, so that bytes delivered along with one are kept.
    data.append(buf.data(), n);
    // Exactly limit bytes pass: with a limit of 10, the eleventh byte fails the read. The check
    // follows the append, so data can briefly exceed the limit by up to one buffer.
    if (data.size() > limit)
      co_return fail(ErrorKind::invalid_input, "the output is longer than " + std::to_string(limit) + " bytes");
    if (ec == boost::asio::error::eof) co_return data;
    rethrow_if_cancelled(ec);
    if (ec) co_return fail(Error(ErrorKind::io, "could not read from the pipe: " + ec.message(), ec.value()));
  }
}

// Finishes only when all bytes are written or an error occurs. Only the view is kept, so the
// caller must keep the characters alive until the task ends.
Task<Result<void>> write_all(Child::Pipe& pipe, std::string_view data) {
  boost::system::error_code ec;
  co_await boost::asio::async_write(pipe, boost::asio::buffer(data.data(), data.size()),
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  rethrow_if_cancelled(ec);
  // Has its own kind so that callers can tell a reader that went away from a real I/O failure. The
  // error arrives here only while SIGPIPE is ignored; by default that signal would end this
  // process.
  if (ec == boost::asio::error::broken_pipe)
    co_return fail(Error(ErrorKind::closed, "the reading side of the pipe is closed", ec.value()));
  if (ec) co_return fail(Error(ErrorKind::io, "could not write to the pipe: " + ec.message(), ec.value()));
  co_return Result<void>{};
}

}  // namespace olva::base::async
