#pragma once
// Presence snapshots: what a pane's clients see of its participants, built from the store,
// published only when it changed, and narrowed to a files pane's folder.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/watch.h"
#include "core/pane/protocol/records.h"
#include "core/pane/protocol/routing.h"
#include "core/pane/tasks/presence_store.h"

namespace olva::core::pane {

/// The snapshot of a pane's own participants: the store's entries in key order, no warnings and no
/// per-file table (a files pane's follower adds that for its folder).
protocol::PresenceSnapshot compute_presence_snapshot(const PresenceStore& store);

/// Whether two entry lists of the same length agree in every field, element by element.
bool presence_entries_equal(const std::vector<protocol::PresenceEntry>& a, const std::vector<protocol::PresenceEntry>& b);

/// Stores `next` and wakes the receivers, unless it equals the held snapshot (then nothing
/// happens). Gives whether it stored.
bool publish_snapshot_if_changed(base::async::watch::Sender<protocol::PresenceSnapshot>& sender,
                                 protocol::PresenceSnapshot next);

/// The snapshot a files pane rooted at `folder` shows: participants on files outside it are left
/// out, the others get their path relative to it, and `files` lists each file and folder at or
/// above a participant with the participants found there, in path order.
protocol::PresenceSnapshot narrow_presence_to_folder(protocol::PresenceSnapshot snapshot, std::string_view folder);

/// The scope of the participants' keys on a pane of `kind` ("files", "browser", "chat"); none
/// for the kinds that keep no presence. A publish without a focus withdraws under this scope.
std::optional<std::string> presence_scope(protocol::PaneKind kind);

/// Checks a published focus against the pane and gives the scope of the participant's key, or
/// one of "Presence requires a files, browser, or agent pane", "Presence target does not belong to
/// this pane", "Presence needs a mounted browser view" (each invalid_input). `view_mounted` tells
/// whether a browser pane has a view with that renderer id attached; without it every renderer
/// counts as mounted.
base::Result<std::string> check_presence_target(
    protocol::PaneKind kind, std::string_view pane_id, const protocol::PresenceTarget& target,
    const std::function<bool(std::string_view renderer)>& view_mounted = {});

}  // namespace olva::core::pane
