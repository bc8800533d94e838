/*
 * Holds one mutex-guarded map from host and pane to the last known view, plus a counter signal
 * that watchers subscribe to. A save from a live listing fills the claim field, and lookups skip
 * claimed entries. Bulk insertion writes entries without a claim and leaves the counter alone, so
 * only saves wake watchers.
 */
#include "core/files/kept_selection.h"

#include <map>
#include <mutex>
#include <utility>

namespace olva::core::files {

namespace proto = pane::protocol;

namespace {

using Key = std::pair<std::optional<std::string>, std::string>;  // host, pane

struct Entry {
  std::optional<std::uint64_t> claim;  // the live listing's location; none: put in unclaimed
  std::string root;
  std::vector<std::string> expanded;
  std::optional<std::string> selected;  // only the selected file's path is ever read back
};

/// The table and its lock, the "file selections lock". Never held across a wait.
struct Table {
  std::mutex lock;
  std::map<Key, Entry> entries;
};

Table& table() {
  static Table t;
  return t;
}

// Only the sender is kept; each watcher gets its own receiver by subscribing later.
base::async::watch::Sender<std::uint64_t>& change_signal() {
  static auto signal = base::async::watch::channel<std::uint64_t>(0).first;
  return signal;
}

}  // namespace

std::vector<std::string> expanded_directory_paths(const std::vector<proto::FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (e.expanded) out.push_back(e.path);
  return out;
}

void save_kept_selection(const std::optional<std::string>& host, const std::string& pane,
                         const proto::FilesState& state) {
  Key key{host, pane};
  Entry next{state.location, state.root, expanded_directory_paths(state.entries),
             state.selected ? std::optional<std::string>(state.selected->path) : std::nullopt};
  bool changed = true;
  {
    auto& t = table();
    std::lock_guard guard(t.lock);
    auto& slot = t.entries[std::move(key)];
    // The open folders are left out of this comparison, yet the assignment below still stores
    // them, so a later save compares against current data.
    changed = !(slot.claim == next.claim && slot.root == next.root && slot.selected == next.selected);
    slot = std::move(next);
  }
  // Raised after the guard's scope has ended, so a woken watcher can read the table without
  // meeting this lock.
  if (changed) change_signal().send_modify([](std::uint64_t& n) { ++n; });
}

std::optional<KeptSelection> find_kept_selection(const std::optional<std::string>& host, const std::string& pane) {
  Key key{host, pane};
  auto& t = table();
  std::lock_guard guard(t.lock);
  auto it = t.entries.find(key);
  // Tests whether a claim is present, not its value, so location 0 counts as claimed too.
  if (it == t.entries.end() || it->second.claim) return std::nullopt;
  const Entry& e = it->second;
  return KeptSelection{host, pane, e.root, e.selected, e.expanded};
}

void insert_kept_selections(std::vector<KeptSelection> entries) {
  auto& t = table();
  std::lock_guard guard(t.lock);
  // If one key occurs twice in the list, the later element wins.
  for (auto& k : entries)
    t.entries[Key{std::move(k.host), std::move(k.pane)}] =
        Entry{std::nullopt, std::move(k.root), std::move(k.expanded), std::move(k.path)};
}

base::async::watch::Receiver<std::uint64_t> file_selections_changed() { return change_signal().subscribe(); }

}  // namespace olva::core::files
