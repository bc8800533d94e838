#pragma once
// Confirmed requests: a pane client keeps one idle connection to its pane and sends each request
// on it (or on a fresh one), waiting for the pane's answer.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/async/runtime.h"
#include "core/pane/channel/link.h"

namespace olva::core::pane {

/// A client of one local pane, with its kept idle connection.
class PaneClient {
 public:
  PaneClient(std::string pane_id, std::filesystem::path endpoint) : pane_id_(std::move(pane_id)), endpoint_(std::move(endpoint)) {}
  const std::string& pane_id() const { return pane_id_; }
  const std::filesystem::path& endpoint() const { return endpoint_; }

  /// Takes the idle connection out of its slot (none when empty).
  std::optional<LinkConnection> take_idle();
  /// Puts a connection back when the slot is empty; otherwise it is closed.
  void give_back(LinkConnection connection);

 private:
  std::string pane_id_;
  std::filesystem::path endpoint_;
  std::mutex mutex_;
  std::optional<LinkConnection> idle_;
};

/// True when nothing has arrived on the connection and it is still open, tested without waiting.
bool connection_is_quiet(LinkConnection& connection);

/// Sends `request` and waits for its answer; the failure is the sentence a person reads (an
/// `error` answer gives its message alone). No retry: a failed request is not sent again.
base::async::Task<std::expected<protocol::Response, std::string>> send_confirmed_request(PaneClient& client,
                                                                                        protocol::Request request);

}  // namespace olva::core::pane
