/*
 * Brings up a terminal session's server behind a Unix socket and connects to it. start_server
 * probes the endpoint, probes again under a lock, clears a dead socket, binds a new one and forks.
 * The child goes through run_daemon, which detaches and splits into a guard and the server; a byte
 * on a pipe tells the waiting starter that the server is up. relay_stdio starts the server if need
 * be, then copies bytes between the standard streams and the socket.
 */
#include "server/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/paths.h"
#include "server/guard.h"
#include "server/loop.h"
#include "server/server.h"
#include "base/local_endpoint.h"
#include "wexel/endpoint.h"

namespace olva::wexel_core {

namespace json = boost::json;

namespace {

base::Result<sockaddr_un> address_of(const std::filesystem::path& endpoint) {
  auto path = OLVA_TRY(base::pipe_name_for_path(endpoint));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality fails too, because the copy below takes the terminating NUL along: with Linux's
  // 108-byte sun_path, a path of 107 bytes is the longest that fits.
  if (path.native().size() >= sizeof addr.sun_path)
    return base::fail(base::ErrorKind::invalid_input, "the socket path " + path.string() + " is too long");
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

base::Result<int> connect_to(const std::filesystem::path& endpoint) {
  auto addr = OLVA_TRY(address_of(endpoint));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::os_error("socket"));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    close(fd);
    return base::fail(base::os_error("no core answers at " + endpoint.string(), e));
  }
  return fd;
}

// Carries on after partial writes and interrupts. On a socket with a send timeout, running out of
// time also gives false.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

std::chrono::milliseconds heartbeat_period() {
  if (auto v = base::env_var("WX_HEARTBEAT_MS")) {
    char* end = nullptr;
    long ms = std::strtol(v->c_str(), &end, 10);
    // The whole value must be a number from 10 to 30000: "250" gives 250 ms, while "250ms", "5" or
    // an empty value falls back to ten seconds.
    if (end && *end == 0 && ms >= 10 && ms <= 30000) return std::chrono::milliseconds(ms);
  }
  return std::chrono::milliseconds(10000);
}

// Runs in start_server's child and never returns. That child exits at the next fork, which lets
// the starter's waitpid return; the grandchild becomes the guard and forks the server.
[[noreturn]] void run_daemon(int listen_fd, int ready_fd, ServerOptions options) {
  setsid();
  if (fork() != 0) _exit(0);  // the grandchild is no session leader: it never gets a terminal
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // If the standard descriptors were closed, open may have returned one of 0 to 2, which has to
    // stay open.
    if (null > 2) close(null);
  }
  (void)!chdir("/");
  signal(SIGPIPE, SIG_IGN);
  // This process becomes the guard and the server its child (see guard.h); everything orphaned
  // below the server is re-parented here.
  int sessions[2];
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || pipe2(sessions, O_CLOEXEC) != 0) _exit(1);
  pid_t guard = getpid();
  pid_t server = fork();
  if (server < 0) _exit(1);  // the starter hears nothing on the ready pipe and says so
  if (server > 0) {
    // The guard must not hold these ends: the socket would go on listening after the server's
    // death, and neither pipe would reach end of file.
    close(listen_fd);
    close(ready_fd);
    close(sessions[1]);
    _exit(guard_terminals(server, sessions[0]));
  }
  close(sessions[0]);
  // Without its guard nothing would end the terminals after us: stop the usual way instead.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The death signal covers only a parent that dies after the prctl call. A changed parent id
  // shows that the guard was gone before it.
  if (getppid() != guard) _exit(1);
  // A full pipe then fails the write instead of stalling the event loop.
  fcntl(sessions[1], F_SETFL, fcntl(sessions[1], F_GETFL) | O_NONBLOCK);
  options.guard_fd = sessions[1];
  {
    // The scope destroys the server before the loop it refers to, and both before _exit, which
    // runs no destructors.
    EventLoop loop;
    Server server(loop, listen_fd, std::move(options));
    server.start();
    (void)!write(ready_fd, "1", 1);
    close(ready_fd);
    loop.run();
  }
  _exit(0);
}

}  // namespace

// Sends one hello and reads one line back. No connection means nothing; a result whose framed is
// true means core; silence, bad JSON or any other reply means stranger.
Answer probe(const std::filesystem::path& endpoint) {
  auto fd = connect_to(endpoint);
  if (!fd) return Answer::nothing;
  // Two seconds for each read or write, so a silent listener cannot hang the caller.
  timeval tv{2, 0};
  setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool ok = false;
  if (write_all(*fd, R"({"jsonrpc":"2.0","id":0,"method":"hello","params":{"framed":true,"generation":1}})"
                     "\n")) {
    std::string line;
    char buf[4096];
    while (line.find('\n') == std::string::npos && line.size() < 65536) {
      ssize_t n = ::read(*fd, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, std::size_t(n));
    }
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      json::error_code ec;
      auto v = json::parse(std::string_view(line).substr(0, nl), ec);
      if (!ec && v.is_object())
        if (auto* r = v.get_object().if_contains("result"); r && r->is_object())
          if (auto* f = r->get_object().if_contains("framed"); f && f->is_bool()) ok = f->get_bool();
    }
  }
  close(*fd);
  return ok ? Answer::core : Answer::stranger;
}

bool server_answers(const std::filesystem::path& endpoint) { return probe(endpoint) == Answer::core; }

base::Result<void> start_server() {
  std::string session = OLVA_TRY(wexel::session_from_env());
  auto endpoint = OLVA_TRY(wexel::core_endpoint(session));
  if (probe(endpoint) == Answer::core) return {};
  auto bound = OLVA_TRY(base::pipe_name_for_path(endpoint));
  OLVA_TRY_CONTEXT("the socket folder of session " + session, base::ensure_private_dir(bound.parent_path()));
  // Probe, unlink and bind happen under the lock, so two starts never take turns removing each
  // other's socket.
  auto lock = OLVA_TRY(base::FileLock::acquire(base::FileLock::sibling(bound), std::chrono::seconds(10)));
  // Another start may have brought the server up while this one waited for the lock.
  switch (probe(endpoint)) {
    case Answer::core:
      return {};
    case Answer::stranger:
      // Never take the socket from a live process, even one that speaks no hello.
      return base::fail(base::ErrorKind::busy, "something listens at " + bound.string() +
                                                   " but does not answer as a core");
    case Answer::nothing:
      break;
  }
  // Only a socket nobody answers on is ours to replace; any other kind of file is someone's data.
  if (struct stat st{}; ::lstat(bound.c_str(), &st) == 0) {
    // lstat does not follow links, so a symbolic link counts as not a socket and stays.
    if (!S_ISSOCK(st.st_mode))
      return base::fail(base::ErrorKind::already_exists,
                        bound.string() + " exists and is not a socket; it is left as it is");
    if (::unlink(bound.c_str()) != 0 && errno != ENOENT)
      return base::fail(base::os_error("cannot remove the old socket " + bound.string()));
  }
  auto addr = OLVA_TRY(address_of(endpoint));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::fail(base::os_error("socket"));
  // Leaves 0777 & ~0177 = 0600, so the socket is the owner's alone from the moment bind creates
  // it. The mask is process-wide and is put back at once.
  mode_t old = umask(0177);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  umask(old);
  if (rc != 0) {
    close(fd);
    return base::fail(base::os_error("cannot listen at " + bound.string(), bind_errno));
  }
  chmod(bound.c_str(), 0600);
  if (listen(fd, 128) != 0) {
    int e = errno;
    close(fd);
    return base::fail(base::os_error("cannot listen at " + bound.string(), e));
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return base::fail(base::os_error("pipe"));
  ServerOptions options;
  options.session = session;
  options.endpoint = endpoint;
  options.bound = bound;
  options.heartbeat = heartbeat_period();
  pid_t pid = fork();
  if (pid < 0) return base::fail(base::os_error("fork"));
  if (pid == 0) {
    close(ready[0]);
    run_daemon(fd, ready[1], std::move(options));
  }
  // With this copy open, the read below would not see end of file when the daemon dies early.
  close(ready[1]);
  close(fd);
  waitpid(pid, nullptr, 0);
  pollfd p{ready[0], POLLIN, 0};
  char byte = 0;
  // End of file wakes poll as well, so only a byte actually read counts as up.
  bool up = poll(&p, 1, 10000) == 1 && ::read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (!up) return base::fail(base::ErrorKind::unavailable, "the core of session " + session + " did not come up");
  return {};
}

base::Result<void> relay_stdio() {
  OLVA_TRY(start_server());
  std::string session = OLVA_TRY(wexel::session_from_env());
  auto endpoint = OLVA_TRY(wexel::core_endpoint(session));
  int sock = OLVA_TRY(connect_to(endpoint));
  // A write to a closed peer then fails in write_all and ends the loop instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  bool stdin_open = true;
  char buf[65536];
  for (;;) {
    // poll skips a negative descriptor; after end of input, descriptor 0 would otherwise wake it
    // again and again.
    pollfd fds[2] = {{sock, POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n > 0) {
        if (!write_all(sock, std::string_view(buf, std::size_t(n)))) break;
      } else {
        stdin_open = false;
        // Closes only the sending half, so the server's remaining output still comes through.
        shutdown(sock, SHUT_WR);
      }
    }
    if (fds[0].revents) {
      ssize_t n = ::read(sock, buf, sizeof buf);
      if (n <= 0) break;
      if (!write_all(1, std::string_view(buf, std::size_t(n)))) break;
    }
  }
  close(sock);
  return {};
}

}  // namespace olva::wexel_core
