#pragma once
// Pane actions: one request carried out for whoever drives a pane client. Most are sent and
// confirmed; the client itself stamps the author, rewrites side-conversation requests, repoints an
// untouched conversation to a new folder, turns files-view steering into link commands, announces
// navigations, resolves note links and puts the selection back after entry changes.

#include <functional>
#include <optional>
#include <string>

#include "base/async/runtime.h"
#include "base/result.h"
#include "core/pane/channel/confirmed.h"
#include "core/pane/protocol/request.h"
#include "core/pane/protocol/response.h"

namespace olva::core::pane {

/// What actions need of the rest of the program.
struct PaneActionServices {
  /// The local author identity stamped on the requests that carry an author.
  std::function<base::Result<protocol::MessageAuthor>()> local_author;
  /// Moves the pane to `folder` in the workspace layout and asks it to repoint; the folder the
  /// pane confirmed, or the failure. Left empty, folder changes always go to the pane.
  std::function<base::async::Task<base::Result<std::string>>(std::optional<std::string> machine, std::string pane_id,
                                                             std::string folder)>
      repoint_pane_folder;
};

/// Sets the `author` of prompt, send_now, edit_queued, rewind, btw_prompt and app_panel submit
/// requests to the local identity; other requests pass unchanged.
base::Result<protocol::Request> stamp_request_author(protocol::Request request, const PaneActionServices& services);

/// True when a conversation is untouched enough to be moved to another folder whole: an idle or
/// ended local session with nothing said, queued, run or asked aside yet.
bool pane_can_repoint(const PaneState& state);

/// The next navigation number of this process (the first is 1).
std::uint64_t next_navigation_sequence();

/// Carries out one request on the pane; the pane's answer or the failure (its `to_string()` is the
/// message shown).
base::async::Task<base::Result<protocol::Response>> perform_pane_action(PaneClient& client, protocol::Request request,
                                                                        const PaneActionServices& services = {});

}  // namespace olva::core::pane
