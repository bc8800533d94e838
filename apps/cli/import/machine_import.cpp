#include "cli/import/machine_import.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include "base/text.h"
#include "cli/commands/hooks.h"
#include "cli/grammar/values.h"
#include "core/common/shell_words.h"

extern char** environ;

namespace olva::cli {

namespace {

// "30 minutes", "5 seconds", "250 milliseconds": a limit as the person reads it.
std::string describe_duration(std::chrono::milliseconds d) {
  auto n = d.count();
  if (n > 0 && n % 60'000 == 0) return std::to_string(n / 60'000) + (n == 60'000 ? " minute" : " minutes");
  if (n > 0 && n % 1000 == 0) return std::to_string(n / 1000) + (n == 1000 ? " second" : " seconds");
  return std::to_string(n) + " milliseconds";
}

// "64 MiB", "8 KiB", "100 bytes".
std::string describe_size(std::size_t n) {
  if (n > 0 && n % (1 << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n > 0 && n % (1 << 10) == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

// Keeps the last `limit` bytes, starting at a whole UTF-8 character: only the end of the error
// output is ever read.
void keep_tail(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  std::size_t from = text.size() - limit;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  text.erase(0, from);
}

// While `ssh` runs in its own process group it gets the terminal, when this process had it: a
// password or host-key question reads the terminal, which a background group cannot do.
class TerminalHandOver {
 public:
  explicit TerminalHandOver(pid_t group) {
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    if (::tcgetpgrp(fd) != ::getpgrp() || ::tcsetpgrp(fd, group) != 0) {
      ::close(fd);
      return;
    }
    ::kill(-group, SIGCONT);  // it may have stopped on the terminal before it was handed over
    tty_ = fd;
  }
  ~TerminalHandOver() {
    if (tty_ < 0) return;
    // Taking the terminal back from the background would stop this process, unless SIGTTOU is blocked.
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    ::tcsetpgrp(tty_, ::getpgrp());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(tty_);
  }
  TerminalHandOver(const TerminalHandOver&) = delete;
  TerminalHandOver& operator=(const TerminalHandOver&) = delete;

 private:
  int tty_ = -1;
};

std::string last_line(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::size_t nl = text.rfind('\n');
  std::string line = nl == std::string::npos ? text : text.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

template <class T, class Reader>
base::Result<T> from_machine(const MachineRun& run, Reader read) {
  using base::ErrorKind;
  if (run.exit_code == 0) {
    auto record = read(run.out);
    if (record) return *record;
    return base::fail(ErrorKind::parse, "the machine answered with something this Olva could not read (" +
                                            record.error().to_string() +
                                            "), which usually means its Olva is a different version to this one");
  }
  if (run.exit_code == 2) {
    // How the console program refuses a command line it does not know.
    for (const char* refusal : {"unrecognized subcommand", "invalid value", "unexpected argument"})
      if (run.err.find(refusal) != std::string::npos)
        return base::fail(ErrorKind::unavailable, "Olva on that machine is too old to import: update it there");
  } else if (run.exit_code == 127) {
    return base::fail(ErrorKind::not_found, "that machine does not have Olva, so it cannot import");
  }
  if (!run.err.empty()) return base::fail(ErrorKind::other, last_line(run.err));
  return base::fail(ErrorKind::other, "the machine could not import, and said nothing about why");
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t sp = line.find(' ', i);
    if (sp != i) out.push_back(line.substr(i, sp == std::string::npos ? std::string::npos : sp - i));
    if (sp == std::string::npos) break;
    i = sp + 1;
  }
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> console_program_command(const std::string& destination,
                                                               const std::string& command_line) {
  if (destination.empty() || destination.front() == '-')
    return base::fail(base::ErrorKind::invalid_input,
                      "Could not run SSH for " + destination + ": the destination is not a machine name");
  std::string remote = core::common::join_words(core::common::quote_shell_words(std::nullopt, words_of(command_line)));
  return std::vector<std::string>{"ssh", "-T", "--", destination, std::move(remote)};
}

base::Result<MachineRun> run_console_program_on_machine(const std::string& destination,
                                                        const std::string& command_line,
                                                        const MachineRunLimits& limits) {
  auto argv_text = OLVA_TRY(console_program_command(destination, command_line));
  auto failed = [&](int err) {
    return base::fail(
        base::Error(base::errno_kind(err), "Could not run SSH for " + destination + ": " + base::os_error_message(err), err));
  };
  int out[2], err[2], in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (::pipe2(out, O_CLOEXEC) != 0) return failed(errno);
  if (::pipe2(err, O_CLOEXEC) != 0) return failed(errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Its own process group, so that a deadline or a cap ends whatever it started too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "ssh", &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return failed(rc);
  }
  // Until the child is reaped its pid names its group, so killing the group never hits a stranger.
  auto reap = [&] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) return std::optional<int>();
    return std::optional<int>(status);
  };
  auto stop = [&](std::string why, base::ErrorKind kind) {
    ::kill(-pid, SIGKILL);
    reap();
    return base::fail(kind, "Could not run SSH for " + destination + ": " + why);
  };
  TerminalHandOver terminal(pid);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  MachineRun run;
  std::string raw_out, raw_err;
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
  auto close_all = [&] {
    for (auto& f : fds)
      if (f.fd >= 0) ::close(f.fd);
  };
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + limits.deadline;
  // Once `ssh` has ended, what it left behind gets a moment to flush the pipes, then is ended.
  std::optional<clock::time_point> drain_until;
  // Read until both pipes end and the child has ended (known without a pidfd only by a blocking wait).
  while (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) {
    auto until = drain_until ? std::min(*drain_until, deadline) : deadline;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
    if (left <= 0) {
      if (drain_until && *drain_until <= deadline) break;
      close_all();
      return stop("it did not finish within " + describe_duration(limits.deadline), base::ErrorKind::timed_out);
    }
    int ready = ::poll(fds, 3, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close_all();
      ::kill(-pid, SIGKILL);
      reap();
      return failed(e);
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      ::close(fds[2].fd);
      fds[2].fd = -1;
      ::kill(-pid, SIGKILL);  // the rest of its group; the child itself has ended
      drain_until = clock::now() + std::chrono::seconds(2);
    }
    for (int i = 0; i < 2; ++i) {
      auto& f = fds[i];
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(f.fd);
        f.fd = -1;
        continue;
      }
      if (i == 0) {
        raw_out.append(buf, static_cast<std::size_t>(n));
        if (raw_out.size() > limits.max_output) {
          close_all();
          return stop("its output passed " + describe_size(limits.max_output), base::ErrorKind::invalid_input);
        }
      } else {
        raw_err.append(buf, static_cast<std::size_t>(n));
        keep_tail(raw_err, limits.error_tail);
      }
    }
  }
  close_all();
  auto status = reap();
  if (!status) return failed(errno);
  if (WIFEXITED(*status)) run.exit_code = WEXITSTATUS(*status);
  run.out = base::valid_utf8(raw_out);
  run.err = base::valid_utf8(raw_err);
  return run;
}

base::Result<Scan> read_scan_json(std::string_view text) { return base::json::read<Scan>(text); }

base::Result<Outcome> read_outcome_json(std::string_view text) { return base::json::read<Outcome>(text); }

base::Result<Scan> scan_from_machine(const MachineRun& run) { return from_machine<Scan>(run, read_scan_json); }

base::Result<Outcome> outcome_from_machine(const MachineRun& run) {
  return from_machine<Outcome>(run, read_outcome_json);
}

namespace {
// The conversation import of this computer is not part of this build yet.
constexpr const char* kNoLocalImport = "importing conversations on this computer is not available in this build";
}  // namespace

base::Result<Scan> scan_conversations_to_import(const std::optional<std::string>& destination,
                                                const std::vector<ImportSource>& sources) {
  if (!destination) return base::fail(base::ErrorKind::unavailable, kNoLocalImport);
  auto run = OLVA_TRY(run_console_program_on_machine(*destination, remote_import_command(sources, ImportStep::scan)));
  return scan_from_machine(run);
}

base::Result<Outcome> import_conversations_on(const std::optional<std::string>& destination,
                                              const std::vector<ImportSource>& sources, const ImportProgress&) {
  if (!destination) return base::fail(base::ErrorKind::unavailable, kNoLocalImport);
  auto run =
      OLVA_TRY(run_console_program_on_machine(*destination, remote_import_command(sources, ImportStep::import)));
  return outcome_from_machine(run);
}

}  // namespace olva::cli
