#pragma once
// Local endpoints of panes: Unix-domain stream sockets at a filesystem path.
//
// Safety: the endpoint's folder must be a 0700 folder owned by us, the socket is made 0600, and
// every accepted peer must run as our own uid (checked with SO_PEERCRED). A path too long for a
// socket address is bound at a hashed stand-in under the runtime folder; both sides derive it.

#include <boost/asio/local/stream_protocol.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "base/async/runtime.h"
#include "base/result.h"

namespace olva::core::pane {

/// One connected duplex byte stream to or from a pane endpoint.
using IpcStream = boost::asio::local::stream_protocol::socket;

/// True for the failure of claiming an endpoint that a live server holds.
bool is_address_in_use(const base::Error& error);
/// True for connect failures that mean nobody listens (not found, refused).
bool is_nobody_listening(const base::Error& error);
/// The error of a claimed endpoint, with the given text.
base::Error address_in_use_error(std::string text);

/// Checks (creating it 0700 when missing) that a folder holding endpoints is ours and private.
base::Result<void> ensure_endpoint_folder(const std::filesystem::path& folder);

/// A claimed local endpoint; accepts one client at a time.
class IpcListener {
 public:
  IpcListener(std::unique_ptr<boost::asio::local::stream_protocol::acceptor> acceptor, std::filesystem::path path);
  ~IpcListener();
  IpcListener(IpcListener&&) noexcept;
  IpcListener& operator=(IpcListener&&) noexcept;

  /// The next client running as our uid; clients of another uid are closed unanswered and skipped.
  base::async::Task<base::Result<IpcStream>> accept();
  const std::filesystem::path& path() const { return path_; }
  /// Stops accepting (a pending accept ends with an error).
  void close();

 private:
  std::unique_ptr<boost::asio::local::stream_protocol::acceptor> acceptor_;
  std::filesystem::path path_;
};

/// Claims the endpoint: binds a socket there (mode 0600) and listens. A path where something
/// already exists fails with address-in-use; nothing is removed here.
base::Result<IpcListener> listen_ipc_endpoint(const std::filesystem::path& path, base::async::Executor ex);

/// Connects to the endpoint. Nobody listening gives a not-found error (see is_nobody_listening).
base::async::Task<base::Result<IpcStream>> connect_ipc_endpoint(std::filesystem::path path);

}  // namespace olva::core::pane
