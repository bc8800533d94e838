/*
 * Joins standard input and output to a local endpoint, so that an agent reaches its tools through
 * this process. `run_tool_relay` connects, sends a greeting line and copies the connection to
 * standard output, while a detached thread runs `forward_tool_input` for the other direction. Each
 * direction closes its own descriptor of the one shared socket. The relay ends when the endpoint
 * closes the connection, not when standard input ends, so late answers still get through.
 */
#include "cli/relay/tool_relay.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "base/text.h"
#include "cli/grammar/values.h"
#include "base/local_endpoint.h"

namespace olva::cli {

namespace {

constexpr std::size_t kBufferSize = 8192;
// This stack must hold the buffer in `forward_tool_input`, so a larger `kBufferSize` may need a
// larger stack too.
constexpr std::size_t kInputStack = 65536;

// A call may take only part of the data: if 5000 of 8192 bytes go out, the next round sends the
// other 3192. `send` works only on sockets, so standard output needs `write`.
bool write_all(int fd, const char* data, std::size_t size, bool socket) {
  while (size > 0) {
    ssize_t n = socket ? ::send(fd, data, size, MSG_NOSIGNAL) : ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}


// Callers turn `errno` into text before this call, so the `close` here cannot change the reported
// error. An `fd` of -1 means no connection was opened.
int fail(const std::string& endpoint, const std::string& error, int fd) {
  if (fd >= 0) ::close(fd);
  std::string line = "Olva's tools are unavailable: the conversation at " + base::valid_utf8(endpoint) +
                     " did not answer (" + error + ")\n";
  (void)!::write(2, line.data(), line.size());
  return 1;
}

// The descriptor travels inside the pointer value itself, so no argument storage has to outlive
// the thread's start.
void* input_thread(void* arg) {
  forward_tool_input(static_cast<int>(reinterpret_cast<std::intptr_t>(arg)));
  return nullptr;
}

}  // namespace

void forward_tool_input(int connection) {
  char buf[kBufferSize];
  bool ok = true;
  while (true) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!write_all(connection, buf, static_cast<std::size_t>(n), true)) {
      ok = false;
      break;
    }
  }
  // The leading newline ends a line the agent left open, so the marker stands on its own line.
  if (ok) {
    // Closing this duplicate does not show the endpoint an end of stream, because the reading side
    // keeps its descriptor open. The marker reports the end of input instead, and is left out
    // after a failed read or write.
    static const char kEnd[] = "\nolva-tools-end\n";
    write_all(connection, kEnd, sizeof kEnd - 1, true);
  }
  ::close(connection);
}

RelayOutcome run_tool_relay(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "--mcp-bridge") return {};
  if (args.size() != 2) {
    static const char kUsage[] = "usage: olva --mcp-bridge SOCKET\n";
    (void)!::write(2, kUsage, sizeof kUsage - 1);
    return {true, 2};
  }
  const std::string& endpoint = args[1];
  // A closed standard output or pane must show up as a failed write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  auto name = base::pipe_name_for_path(endpoint);
  if (!name) return {true, fail(endpoint, name.error().message, -1)};
  auto connected = base::connect_local_endpoint(*name);
  if (!connected) return {true, fail(endpoint, connected.error().message, -1)};
  int fd = *connected;

  static const char kHello[] = "olva-tools\n";
  if (!write_all(fd, kHello, sizeof kHello - 1, true)) return {true, fail(endpoint, base::os_error_message(errno), fd)};

  // The input thread closes its descriptor when input ends, while the loop below may still be
  // reading answers; a duplicate keeps that close from cutting them off.
  int input = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (input < 0) return {true, fail(endpoint, base::os_error_message(errno), fd)};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kInputStack);
  // The thread may still be blocked reading standard input when the endpoint closes, so joining it
  // could hang the exit.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  // `pthread_create` returns its error number and does not set `errno`, so `rc` is what gets
  // reported.
  int rc = pthread_create(&thread, &attr, input_thread, reinterpret_cast<void*>(static_cast<std::intptr_t>(input)));
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    ::close(input);
    return {true, fail(endpoint, base::os_error_message(rc), fd)};
  }

  char buf[kBufferSize];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {true, fail(endpoint, base::os_error_message(errno), fd)};
    if (n == 0) break;
    // Each chunk goes straight to standard output: nothing is held back between reads.
    if (!write_all(1, buf, static_cast<std::size_t>(n), false)) return {true, fail(endpoint, base::os_error_message(errno), fd)};
  }
  ::close(fd);
  return {true, 0};
}

}  // namespace olva::cli
