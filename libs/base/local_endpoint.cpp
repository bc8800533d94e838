/*
 * Maps an endpoint path to a Unix socket path short enough to bind, and connects to such a socket
 * as a client. The connecting function does no shortening of its own, so a long endpoint path has
 * to go through the mapping first. Failures come back as results, and a descriptor is returned
 * only after the peer's user has been checked.
 */
#include "base/local_endpoint.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/paths.h"
#include "base/sha256.h"
#include "base/text.h"

namespace olva::base {

namespace {
constexpr std::size_t kMaxSocketPath = 107;

// The operating system's own text, as the relay's report shows it.
Error endpoint_error(int err) {
  return Error(ErrorKind::io, os_error_message(err), err);
}
}  // namespace

Result<std::filesystem::path> pipe_name_for_path(const std::filesystem::path& endpoint) {
  const std::string& raw = endpoint.native();
  if (raw.empty()) return fail(ErrorKind::invalid_input, "the endpoint path is empty");
  // The kernel reads a socket path only up to its first NUL, so an embedded one would name a
  // different socket.
  if (raw.find('\0') != std::string::npos)
    return fail(ErrorKind::invalid_input, "the endpoint path holds a NUL byte");
  if (raw.size() <= kMaxSocketPath) return endpoint;
  // Hashing the whole path keeps long paths with a common beginning apart, which cutting them
  // short would not.
  auto digest = sha256(raw);
  return runtime_dir() / (to_hex(std::span(digest).first(16)) + ".sock");
}

Result<int> connect_local_endpoint(const std::filesystem::path& socket_path) {
  const std::string& raw = socket_path.native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, so that the zeroed array still ends in a NUL after the copy.
  if (raw.size() >= sizeof(addr.sun_path))
    return fail(ErrorKind::invalid_input, "the socket path is too long");
  std::memcpy(addr.sun_path, raw.data(), raw.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(endpoint_error(errno));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(endpoint_error(err));
  }
  // The endpoint must be served by this user: another user's socket at the same path is not ours.
  ucred cred{};
  socklen_t cred_len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0) {
    int err = errno;
    ::close(fd);
    return fail(endpoint_error(err));
  }
  if (cred.uid != ::getuid()) {
    ::close(fd);
    return fail(ErrorKind::permission_denied, "the endpoint is served by another user");
  }
  // The caller now owns the descriptor and must close it.
  return fd;
}

}  // namespace olva::base
