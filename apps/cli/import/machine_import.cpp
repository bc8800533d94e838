#include "cli/import/machine_import.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "cli/commands/hooks.h"
#include "cli/grammar/values.h"
#include "core/common/shell_words.h"

extern char** environ;

namespace olva::cli {

namespace {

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
                                                        const std::string& command_line) {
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
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "ssh", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return failed(rc);
  }
  MachineRun run;
  std::string raw_out, raw_err;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(f.fd);
        f.fd = -1;
        --open_count;
        continue;
      }
      (&f == &fds[0] ? raw_out : raw_err).append(buf, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return failed(errno);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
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
