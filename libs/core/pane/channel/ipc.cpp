/*
 * Claims, accepts on and connects to Unix-domain stream sockets named by a filesystem path.
 * Listening and connecting both pass the path through base::pipe_name_for_path, so the two ends
 * reach the same address even where it differs from the path. A listener is opened, bound and set
 * listening in that order, then hands out peers one by one. Socket failures keep their errno
 * beside an error kind, which is how callers tell a taken endpoint from one where nobody listens.
 */
#include "core/pane/channel/ipc.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

#include <cerrno>
#include <cstdlib>

#include "base/fs.h"
#include "base/local_endpoint.h"

namespace olva::core::pane {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using base::Error;
using base::ErrorKind;
using base::Result;
using Local = asio::local::stream_protocol;

namespace {

Error from_system(const boost::system::error_code& ec, std::string what) {
  int code = ec.value();
  ErrorKind kind = ErrorKind::io;
  // ENOENT means no socket file at the address, ECONNREFUSED a file with no listener behind it; to
  // a client both are the same absence.
  if (code == ENOENT || code == ECONNREFUSED) kind = ErrorKind::not_found;
  else if (code == EADDRINUSE) kind = ErrorKind::busy;
  else if (code == EACCES || code == EPERM) kind = ErrorKind::permission_denied;
  return Error(kind, what + ": " + ec.message(), code);
}

}  // namespace

bool is_address_in_use(const Error& error) { return error.kind == ErrorKind::busy && error.os_error == EADDRINUSE; }

bool is_nobody_listening(const Error& error) {
  return error.kind == ErrorKind::not_found && (error.os_error == ENOENT || error.os_error == ECONNREFUSED);
}

// Carries EADDRINUSE so that is_address_in_use accepts it just as it does a failed bind.
Error address_in_use_error(std::string text) { return Error(ErrorKind::busy, std::move(text), EADDRINUSE); }

Result<void> ensure_endpoint_folder(const fs::path& folder) {
  if (folder.empty()) return {};
  return base::ensure_private_dir(folder);
}

IpcListener::IpcListener(std::unique_ptr<Local::acceptor> acceptor, fs::path path)
    : acceptor_(std::move(acceptor)), path_(std::move(path)) {}
IpcListener::~IpcListener() = default;
IpcListener::IpcListener(IpcListener&&) noexcept = default;
IpcListener& IpcListener::operator=(IpcListener&&) noexcept = default;

void IpcListener::close() {
  if (!acceptor_) return;
  boost::system::error_code ec;
  acceptor_->close(ec);
}

base::async::Task<Result<IpcStream>> IpcListener::accept() {
  for (;;) {
    // Tested on every round: close() leaves the acceptor in place but shut, and a moved-from
    // listener has none.
    if (!acceptor_ || !acceptor_->is_open()) co_return base::fail(ErrorKind::closed, "the endpoint is closed");
    boost::system::error_code ec;
    IpcStream stream = co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(from_system(ec, "cannot accept on " + path_.string()));
    struct ucred cred{};
    socklen_t len = sizeof cred;
    // The peer's uid comes from the kernel, not from anything the peer sends; a failed lookup
    // counts as a stranger.
    if (::getsockopt(stream.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      // Another user's process: it gets nothing, not even a greeting.
      stream.close(ec);
      continue;
    }
    co_return stream;
  }
}

Result<IpcListener> listen_ipc_endpoint(const fs::path& path, base::async::Executor ex) {
  fs::path address = OLVA_TRY(base::pipe_name_for_path(path));
  if (address != path) OLVA_TRY(ensure_endpoint_folder(address.parent_path()));
  auto acceptor = std::make_unique<Local::acceptor>(ex);
  boost::system::error_code ec;
  acceptor->open(Local(), ec);
  if (ec) return std::unexpected(from_system(ec, "cannot open a socket"));
  // Bind with a private umask so the socket never exists with looser bits, then make sure.
  mode_t old = ::umask(077);
  // Creates the socket file, and fails with EADDRINUSE if something is already there. The umask
  // belongs to the whole process, so it is put back before the result is even looked at.
  acceptor->bind(Local::endpoint(address.native()), ec);
  ::umask(old);
  if (ec) return std::unexpected(from_system(ec, "cannot listen at " + path.string()));
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  // bind has already made the file; left behind, it would make the next claim fail as in use.
  if (ec) {
    ::unlink(address.c_str());
    return std::unexpected(from_system(ec, "cannot listen at " + path.string()));
  }
  // After listen: the last change at the path comes once it accepts, so a client woken by a
  // watch on the path never finds it refusing.
  ::chmod(address.c_str(), 0600);
  if (address != path) {
    // The endpoint path itself stays visible in its folder, so discovery can list it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A marker that cannot be written is no failure, since connect_ipc_endpoint derives the
    // address from the path without reading this file.
    if (fd >= 0) {
      std::string marker = std::to_string(::getpid());
      [[maybe_unused]] auto n = ::write(fd, marker.data(), marker.size());
      ::close(fd);
    }
  }
  return IpcListener(std::move(acceptor), path);
}

base::async::Task<Result<IpcStream>> connect_ipc_endpoint(fs::path path) {
  IpcStream stream(co_await asio::this_coro::executor);
  auto address = OLVA_CO_TRY(base::pipe_name_for_path(path));
  boost::system::error_code ec;
  co_await stream.async_connect(Local::endpoint(address.native()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(from_system(ec, "cannot connect to " + path.string()));
  co_return stream;
}

}  // namespace olva::core::pane
