#pragma once
// The pane client record and confirmed requests: a client keeps one idle connection to its pane
// and sends each confirmed request on it (or on a fresh one), waiting for the pane's answer.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async/mpsc.h"
#include "base/async/runtime.h"
#include "core/pane/channel/link.h"
#include "core/pane/channel/reconnect.h"

namespace olva::core::pane {

/// A way to the pane handed in by whoever made the client (a shared pane, a pane on another
/// machine): used instead of the pane's local endpoint.
class SuppliedConnection {
 public:
  virtual ~SuppliedConnection() = default;
  /// The home folder on the side that runs the pane.
  virtual std::string home() const = 0;
  /// The terminal-session name on that side.
  virtual std::string session() const = 0;
  /// Opens a stream to the endpoint at `path` on that side.
  virtual base::async::Task<std::expected<IpcStream, PaneSessionError>> open_endpoint(std::string path) = 0;
};

/// `<home>/.olva/panes/<session>/<id>.sock` with every character of the id other than ASCII
/// letters, digits, '_' and '-' replaced by '-'.
std::string supplied_endpoint_path(const SuppliedConnection& supplied, const std::string& pane_id);

/// The client of one pane, shared by the tasks that talk to it: where the pane is, the link's
/// published record and command queue, and the kept idle connection.
class PaneClient {
 public:
  PaneClient(std::string pane_id, std::filesystem::path endpoint)
      : pane_id(std::move(pane_id)), endpoint(std::move(endpoint)) {}

  std::string pane_id;
  std::optional<std::string> pane_machine;  // none: a pane of this computer
  std::filesystem::path endpoint;           // the pane's local endpoint
  /// The record the pane's link publishes (absent for a client without a link).
  std::optional<PaneWatcher> replica;
  /// The link's command queue (absent for a client without a link).
  std::optional<base::async::mpsc::Sender<LinkCommand>> commands;
  std::shared_ptr<SuppliedConnection> supplied_connection;
  bool side_conversation = false;  // the client speaks for the pane's side conversation

  /// Takes the idle connection out of its slot (none when empty).
  std::optional<LinkConnection> take_idle();
  /// Puts a connection back when the slot is empty; otherwise it is closed.
  void give_back(LinkConnection connection);

 private:
  std::mutex mutex_;
  std::optional<LinkConnection> idle_;
};

/// True when nothing has arrived on the connection and it is still open, tested without waiting.
bool connection_is_quiet(LinkConnection& connection);

/// Opens a new connection for the client: through its supplied connection, else its endpoint.
base::async::Task<std::expected<LinkConnection, PaneSessionError>> open_client_connection(PaneClient& client);

/// Sends `request` and waits for its answer, whatever it is (`error` and `dropped` included); the
/// failure's message is the sentence a person reads.
base::async::Task<base::Result<protocol::Response>> exchange_confirmed_request(PaneClient& client,
                                                                               protocol::Request request);

/// Sends `request` and waits for its answer; the failure's message is the sentence a person reads
/// (an `error` answer gives its message alone, except through a supplied connection, where it is
/// the answer). No retry: a failed request is not sent again.
base::async::Task<base::Result<protocol::Response>> send_confirmed_request(PaneClient& client,
                                                                           protocol::Request request);

}  // namespace olva::core::pane
