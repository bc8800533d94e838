#pragma once
// A pane's presence registry for the connection loop: the participants its clients announce,
// checked against the pane, and the snapshots watchers follow.

#include <memory>
#include <string>

#include "core/pane/channel/serve.h"
#include "core/pane/protocol/routing.h"
#include "core/pane/tasks/presence_store.h"
#include "core/pane/tasks/presence_tasks.h"

namespace olva::core::pane {

/// The presence of a pane of `kind` named `pane_id`. `pane` is the files or browser pane's shared
/// record, which then shows the presence too (its follower starts with the server).
std::shared_ptr<PanePresence> store_pane_presence(protocol::PaneKind kind, std::string pane_id, PresencePane pane = {},
                                                  std::shared_ptr<PresenceStore> store = new_presence_store());

}  // namespace olva::core::pane
