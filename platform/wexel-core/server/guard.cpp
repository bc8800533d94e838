#include "server/guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace olva::wexel_core {

namespace {

struct ProcessEntry {
  pid_t parent = 0;
  pid_t session = 0;
  bool zombie = false;
};

std::optional<ProcessEntry> read_entry(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = 0;
  // "pid (name) state ppid pgrp session ...": the name may hold anything, ')' included.
  auto end_of_name = std::string_view(buf, std::size_t(n)).rfind(')');
  if (end_of_name == std::string_view::npos) return std::nullopt;
  char state = 0;
  int parent = 0, group = 0, session = 0;
  if (std::sscanf(buf + end_of_name + 1, " %c %d %d %d", &state, &parent, &group, &session) != 4)
    return std::nullopt;
  return ProcessEntry{pid_t(parent), pid_t(session), state == 'Z'};
}

/// The live processes below `self` that belong to one of `sessions`. Checking descent as well as
/// the session keeps a session id that was freed and taken again by a stranger out of reach.
std::vector<pid_t> left_in(const std::set<pid_t>& sessions, pid_t self) {
  std::map<pid_t, ProcessEntry> all;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || !end || *end) continue;
      if (auto entry = read_entry(pid_t(pid))) all[pid_t(pid)] = *entry;
    }
    ::closedir(d);
  }
  std::vector<pid_t> out;
  for (const auto& [pid, entry] : all) {
    if (entry.zombie || !sessions.count(entry.session)) continue;
    pid_t up = entry.parent;
    for (int hops = 0; up > 1 && up != self && hops < 4096; ++hops) {
      auto it = all.find(up);
      if (it == all.end()) break;
      up = it->second.parent;
    }
    if (up == self) out.push_back(pid);
  }
  return out;
}

/// Empties the signal descriptor; true when one of the signals asks us to end.
bool take_signals(int signals) {
  signalfd_siginfo info;
  bool asked_to_end = false;
  while (::read(signals, &info, sizeof info) == sizeof info)
    asked_to_end = asked_to_end || int(info.ssi_signo) != SIGCHLD;
  return asked_to_end;
}

}  // namespace

void announce_session(int fd, pid_t session) {
  if (fd < 0) return;
  // One small write is atomic on a pipe; the guard reads as they come, so it never fills.
  (void)!::write(fd, &session, sizeof session);
}

int guard_terminals(pid_t server, int sessions_fd) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int signals = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  fcntl(sessions_fd, F_SETFL, fcntl(sessions_fd, F_GETFL) | O_NONBLOCK);

  std::set<pid_t> sessions;
  bool server_done = false;
  int server_status = 0;
  // Orphans below us are ours to reap; the server among them tells us when to act.
  auto reap = [&] {
    int st = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &st, WNOHANG)) > 0)
      if (pid == server) {
        server_done = true;
        server_status = st;
      }
  };
  auto take_sessions = [&] {
    pid_t buf[256];
    ssize_t n;
    while ((n = ::read(sessions_fd, buf, sizeof buf)) > 0)
      for (std::size_t i = 0; i < std::size_t(n) / sizeof(pid_t); ++i) sessions.insert(buf[i]);
  };

  reap();  // the server may have ended before the signals were ours to read
  while (!server_done) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {sessions_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      // Only a shortage can fail here; acting early would kill the terminals of a live server.
      if (errno != EINTR) ::poll(nullptr, 0, 100);
      continue;
    }
    if (fds[1].revents) take_sessions();
    if (fds[0].revents) {
      if (take_signals(signals)) ::kill(server, SIGTERM);  // the server stops its terminals itself
      reap();
    }
  }
  take_sessions();

  // What the server did not end (it was killed, or a job ignored its signals) ends now. New
  // processes may be forked while we look, so look again until nothing is left.
  pid_t self = ::getpid();
  for (int round = 0; round < 200; ++round) {
    auto left = left_in(sessions, self);
    if (left.empty()) break;
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    pollfd p{signals, POLLIN, 0};
    ::poll(&p, 1, 10);
    take_signals(signals);
    reap();
  }
  reap();
  if (WIFEXITED(server_status)) return WEXITSTATUS(server_status);
  return 128 + (WIFSIGNALED(server_status) ? WTERMSIG(server_status) : 0);
}

}  // namespace olva::wexel_core
