#pragma once
// The reconnecting pane link: keeps one client attached to one pane's server for as long as
// somebody holds the link, across server restarts and dropped connections, and gives up for good
// when the server speaks a protocol this build cannot read.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/async/mpsc.h"
#include "base/async/runtime.h"
#include "base/async/watch.h"
#include "core/pane/protocol/request.h"
#include "core/pane/protocol/response.h"

namespace olva::core::pane {

/// What a pane link knows of its pane; published whole on every change.
struct PaneState {
  bool connected = false;     // attached to the pane's server now
  bool incompatible = false;  // the link stopped: the server's lines could not be read
  bool unreachable = false;
  bool closing = false;
  std::optional<std::string> problem;  // the sentence shown while not connected
  std::optional<std::string> server_version;
  std::optional<std::string> server_machine;
  std::uint64_t sessions = 0;  // connections that reached the pane
  std::uint64_t answers = 0;   // answers received over all sessions
  std::optional<protocol::Response> last_answer;
};

/// A command from a pane client to its link.
struct LinkCommand {
  struct Send {
    protocol::Request request;
  };
  struct Close {};
  std::variant<Send, Close> what;
};

/// How the link reaches its pane.
struct PaneLinkOptions {
  std::filesystem::path endpoint;
  std::string pane_id;
  /// The first request of every session (the pane then streams its updates).
  protocol::Request attach = protocol::request::Watch{};
  /// How often a link that waits for its pane looks at the endpoint again.
  std::chrono::milliseconds retry_interval{100};
};

/// The link's handle: the latest state, and the queue of commands.
struct PaneLink {
  base::async::watch::Receiver<std::shared_ptr<const PaneState>> state;
  base::async::mpsc::Sender<LinkCommand> commands;
};

/// Starts the link task on the current runtime. It ends when the pane is closing, when the pane
/// is incompatible (logging "incompatible pane protocol; reconnect stopped"), or when the handle's
/// command sender is dropped.
PaneLink start_pane_link(PaneLinkOptions options);

/// The link's body, for callers that run it as a task of their own.
base::async::Task<void> run_reconnecting_link(PaneLinkOptions options,
                                              base::async::watch::Sender<std::shared_ptr<const PaneState>> publish,
                                              base::async::mpsc::Receiver<LinkCommand> commands);

}  // namespace olva::core::pane
