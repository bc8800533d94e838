#pragma once
// Forming presence entries: the one builder every producer of entries calls, and snapshot order.

#include <string>
#include <vector>

#include "core/pane/protocol/records.h"

namespace olva::core::pane::protocol {

/// An entry under `key` for `actor` doing `focus`: its label ("Ann Lee typing", "Claude: Fix
/// tests editing") and, for people, up to two initials ("?" when the name gives none).
PresenceEntry build_presence_entry(std::string key, PresenceActor actor, PresenceFocus focus);

/// Sorts entries by id, bytewise (a shorter id before a longer one that starts with it).
void sort_presence_entries(std::vector<PresenceEntry>& entries);

}  // namespace olva::core::pane::protocol
