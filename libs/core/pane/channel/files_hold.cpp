/*
 * Keeps the user's own folder toggles visible while the server has yet to confirm them. Toggling
 * edits the listing at once and parks hidden rows in the hold; a listing pushed meanwhile is set
 * aside by hold_files_listing and put in place by files_request_answered when the pending count
 * runs out. The caller raises that count.
 */
#include "core/pane/channel/files_hold.h"

#include <algorithm>

namespace olva::core::pane {

namespace proto = protocol;

void toggle_directory_locally(FilesHold& hold, proto::FilesState& listing, const std::string& path) {
  if (hold.root != listing.root) {
    hold.collapsed.clear();
    hold.root = listing.root;
  }
  auto it = std::find_if(listing.entries.begin(), listing.entries.end(),
                         [&](const proto::FileEntry& e) { return e.path == path; });
  if (it == listing.entries.end()) return;
  if (it->expanded) {
    it->expanded = false;
    auto depth = it->depth;
    auto first = it + 1;
    // Rows are in tree order, so the subtree ends at the first row no deeper than the folder. With
    // depths 0, 1, 2, 1, 0 the middle three are taken.
    auto last = std::find_if(first, listing.entries.end(), [&](const proto::FileEntry& e) { return e.depth <= depth; });
    hold.collapsed[path] = std::vector<proto::FileEntry>(first, last);
    listing.entries.erase(first, last);
  } else {
    it->expanded = true;
    auto kept = hold.collapsed.find(path);
    // Without kept children the folder stays marked as expanded and shows none until a listing
    // brings them.
    if (kept == hold.collapsed.end()) return;
    auto children = std::move(kept->second);
    hold.collapsed.erase(kept);
    listing.entries.insert(it + 1, children.begin(), children.end());
  }
}

void prune_collapsed(FilesHold& hold, const proto::FilesState& listing) {
  if (hold.root != listing.root) {
    hold.collapsed.clear();
    return;
  }
  std::erase_if(hold.collapsed, [&](const auto& kv) {
    return std::none_of(listing.entries.begin(), listing.entries.end(),
                        [&](const proto::FileEntry& e) { return e.path == kv.first && !e.expanded; });
  });
}

void hold_files_listing(FilesHold& hold, const proto::FilesState* current, proto::FilesState& incoming,
                        bool folder_replies) {
  if (current && folder_replies && hold.pending != 0 && current->root == incoming.root) {
    std::vector<proto::FileEntry> pushed = std::move(incoming.entries);
    incoming.entries = current->entries;
    // A later push replaces the held one, so only the newest is applied.
    hold.held = FilesHold::Held{incoming.root, std::move(pushed)};
    return;
  }
  hold.held.reset();
  prune_collapsed(hold, incoming);
}

bool files_request_answered(FilesHold& hold, proto::FilesState& current) {
  // Zero counts as last too, and the guard below keeps the unsigned count from wrapping.
  bool last = hold.pending <= 1;
  if (hold.pending > 0) --hold.pending;
  if (!last) return false;
  auto held = std::exchange(hold.held, std::nullopt);
  if (!held || held->root != current.root) return false;
  current.entries = std::move(held->entries);
  prune_collapsed(hold, current);
  return true;
}

}  // namespace olva::core::pane
