#include "core/pane/tasks/user_service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "base/text.h"

extern char** environ;

namespace olva::core::pane {

namespace fs = std::filesystem;

namespace {

constexpr auto kCommandLimit = std::chrono::seconds(20);

struct Ran {
  int status = -1;  // exit status; -1 when it did not run or end in time
  std::string out;
};

// Runs `argv` without a shell, stdin from /dev/null, and collects its standard output; a program
// that passes the limit is killed.
Ran run_program(const std::vector<std::string>& argv) {
  Ran ran;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return ran;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return ran;
  }
  ::fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
  auto deadline = std::chrono::steady_clock::now() + kCommandLimit;
  int status = 0;
  for (;;) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) ran.out.append(buf, static_cast<std::size_t>(n));
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ::close(pipefd[0]);
      return ran;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) ran.out.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

std::string this_program() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("olva") : p.string();
}

// One word of a systemd command line: always double-quoted, with '\' and '"' escaped, and '%'
// doubled so that no specifier expands inside it.
std::string systemd_word(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// The variables a service of this program needs to find the same home as the caller.
std::vector<std::pair<std::string, std::string>> service_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* name : {"OLVA_HOME", "OLVA_PANES", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
    if (auto v = base::env_var(name)) env.emplace_back(name, *v);
  return env;
}

class SystemUserServices final : public UserServiceManager {
 public:
  ServiceStarted install_user_service(const UserService& service) override {
    if (base::services_disabled()) return false;
    if (!base::env_var("HOME"))
      return base::fail(base::ErrorKind::not_found, "No home directory for a background service");
    if (run_program({"systemctl", "--user", "show-environment"}).status == 0) return install_systemd(service);
    return start_detached(service);
  }

 private:
  ServiceStarted install_systemd(const UserService& service) {
    auto folder = base::config_dir().parent_path() / "systemd" / "user";
    auto unit = folder / (service.name + ".service");
    auto text = systemd_unit_text(service, this_program(), service_environment());
    OLVA_TRY(base::write_file_atomic(unit, text, {.mode = 0600, .create_parents = true}));
    if (run_program({"systemctl", "--user", "daemon-reload"}).status != 0)
      return base::fail(base::ErrorKind::other, "Could not reload the user's systemd units");
    if (run_program({"systemctl", "--user", "enable", "--now", service.name + ".service"}).status != 0)
      return base::fail(base::ErrorKind::other, "Could not start " + service.label);
    auto linger = run_program({"loginctl", "show-user", std::to_string(::getuid()), "--property=Linger"});
    return linger.out.find("Linger=yes") == std::string::npos;
  }

  // Without a service manager: a process of its own session, detached from this one.
  ServiceStarted start_detached(const UserService& service) {
    std::vector<std::string> argv{this_program()};
    argv.insert(argv.end(), service.arguments.begin(), service.arguments.end());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
      return base::fail(
          base::Error(base::errno_kind(rc), "Could not start " + service.label + ": " + std::strerror(rc), rc));
    // Reap it whenever it ends, so it never lingers as a zombie of this server.
    std::thread([pid] {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }).detach();
    // A process of its own session outlives this one and the user's log-out.
    return false;
  }
};

}  // namespace

std::string systemd_unit_text(const UserService& service, const std::string& program,
                              const std::vector<std::pair<std::string, std::string>>& environment) {
  std::string exec = systemd_word(program);
  for (const auto& a : service.arguments) exec += " " + systemd_word(a);
  std::string text = "[Unit]\nDescription=" + service.label + "\n\n[Service]\nExecStart=" + exec + "\n";
  for (const auto& [name, value] : environment) text += "Environment=" + systemd_word(name + "=" + value) + "\n";
  text += "Restart=on-failure\nRestartSec=5\n\n[Install]\nWantedBy=default.target\n";
  return text;
}

UserServiceManager& system_user_services() {
  static SystemUserServices manager;
  return manager;
}

base::Result<std::string> user_service_name(const std::string& name) {
  auto home = base::olva_home();
  if (home.empty()) return base::fail(base::ErrorKind::not_found, "No home directory for a background service");
  // Hashed as shown: a home whose path is not valid UTF-8 still gets a stable name.
  return "com.olva." + name + "." + base::sha256_hex(base::valid_utf8(home.string())).substr(0, 24);
}

}  // namespace olva::core::pane
