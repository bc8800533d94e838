#pragma once
// Reaching a pane's server by pane id: its endpoint on this computer, one request on a
// connection of its own, and the polls used while a pane changes what it runs.

#include <filesystem>
#include <optional>
#include <string>

#include "base/async/runtime.h"
#include "core/pane/channel/link.h"
#include "core/pane/protocol/request.h"
#include "core/pane/protocol/response.h"
#include "core/pane/channel/terminal_pane.h"

namespace olva::core::pane {

/// Opens a connection to the pane's server. Nothing serving it is `not_running`; a pane of another
/// machine is not reachable from this build (an I/O failure naming the machine).
base::async::Task<std::expected<LinkConnection, PaneSessionError>> connect_to_pane(std::string pane_id,
                                                                                  std::optional<std::string> machine);

/// One request on a connection of its own; the pane's first answer (an `error` answer is the
/// `said` failure).
base::async::Task<std::expected<protocol::Response, PaneSessionError>> connect_content_link(
    protocol::Request request, std::string pane_id, std::optional<std::string> machine);

/// Returns once nothing serves the pane: asks it to describe itself every 40 ms until the
/// answer is that no session runs there. No time limit of its own.
base::async::Task<void> wait_for_pane_session_end(std::string pane_id, std::optional<std::string> machine);

}  // namespace olva::core::pane
