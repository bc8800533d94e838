/*
 * Turns a store's participants into the snapshot that a pane's clients see, and decides which
 * focus a pane accepts. A snapshot starts as a copy of the store's entries, can be narrowed to one
 * folder, and goes to a watch sender that wakes its receivers only when the content differs from
 * what it holds. Narrowing rewrites the paths and rebuilds the per-file table on its own copy, so
 * the store is not touched. The functions keep no state between calls.
 */
#include "core/pane/tasks/presence_snapshot.h"

#include <filesystem>
#include <map>

#include "base/json/record.h"

namespace olva::core::pane {

namespace proto = protocol;
namespace json = base::json;

proto::PresenceSnapshot compute_presence_snapshot(const PresenceStore& store) {
  proto::PresenceSnapshot snapshot;
  snapshot.entries = store.entries();
  return snapshot;
}

bool presence_entries_equal(const std::vector<proto::PresenceEntry>& a, const std::vector<proto::PresenceEntry>& b) {
  // The sizes must agree before the loop, which indexes both lists by the same position. Order
  // counts too: the same entries in another order are unequal.
  if (a.size() != b.size()) return false;
  // Every field takes part, the actor's and the focus's variants included: their written forms
  // are equal exactly when they are.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (json::write(a[i]) != json::write(b[i])) return false;
  return true;
}

namespace {

bool snapshots_equal(const proto::PresenceSnapshot& a, const proto::PresenceSnapshot& b) {
  if (!presence_entries_equal(a.entries, b.entries)) return false;
  if (a.warnings != b.warnings) return false;
  if (a.files.size() != b.files.size()) return false;
  for (std::size_t i = 0; i < a.files.size(); ++i) {
    if (a.files[i].path != b.files[i].path) return false;
    if (!presence_entries_equal(a.files[i].participants, b.files[i].participants)) return false;
  }
  return true;
}

// The path's components without the empty name a trailing separator leaves.
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    auto s = part.string();
    // A trailing separator yields an empty last part, so "/r/sub/" gives "/", "r", "sub". A ".."
    // part stays as it is, since nothing is resolved against the disk.
    if (!s.empty() && s != ".") out.push_back(std::move(s));
  }
  return out;
}

// `file` relative to `folder`, compared component by component; none when it lies elsewhere.
std::optional<std::string> relative_to(std::string_view file, std::string_view folder) {
  auto f = components(std::filesystem::path(std::string(file)));
  auto d = components(std::filesystem::path(std::string(folder)));
  if (f.size() < d.size()) return std::nullopt;
  // Comparing whole names keeps "/r/ab" out of the folder "/r/a", which a plain string prefix test
  // would let in.
  for (std::size_t i = 0; i < d.size(); ++i)
    if (f[i] != d[i]) return std::nullopt;
  std::string rel;
  for (std::size_t i = d.size(); i < f.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += f[i];
  }
  return rel;
}

}  // namespace

bool publish_snapshot_if_changed(base::async::watch::Sender<proto::PresenceSnapshot>& sender,
                                 proto::PresenceSnapshot next) {
  // Returning false leaves the held value alone and wakes nobody. `next` is moved from only after
  // the comparison has read it.
  return sender.send_if_modified([&](proto::PresenceSnapshot& held) {
    if (snapshots_equal(held, next)) return false;
    held = std::move(next);
    return true;
  });
}

proto::PresenceSnapshot narrow_presence_to_folder(proto::PresenceSnapshot snapshot, std::string_view folder) {
  std::vector<proto::PresenceEntry> kept;
  std::map<std::string, std::vector<proto::PresenceEntry>> by_path;  // ordered by the path's bytes
  for (auto& entry : snapshot.entries) {
    const auto* file = std::get_if<proto::presence_target::File>(&entry.focus.target);
    if (!file) {
      // A focus on something other than a file has no path to narrow by, so the entry stays
      // unchanged.
      kept.push_back(std::move(entry));
      continue;
    }
    auto rel = relative_to(file->path, folder);
    if (!rel) continue;
    entry.path = *rel;
    // The file itself, then each folder above it inside the root.
    std::string at = *rel;
    // For "sub/deep/a.txt" this adds the participant under that path, then under "sub/deep", then
    // under "sub". A focus on the folder itself has an empty relative path: it adds no row, but
    // its entry is still kept.
    while (!at.empty()) {
      by_path[at].push_back(entry);
      auto slash = at.rfind('/');
      if (slash == std::string::npos) break;
      at.resize(slash);
    }
    // The move comes last because the rows above take copies of the entry, relative path included.
    kept.push_back(std::move(entry));
  }
  snapshot.entries = std::move(kept);
  snapshot.files.clear();
  for (auto& [path, participants] : by_path)
    snapshot.files.push_back(proto::PresenceFile{path, std::move(participants)});
  return snapshot;
}

std::optional<std::string> presence_scope(proto::PaneKind kind) {
  switch (kind) {
    case proto::PaneKind::files: return "files";
    case proto::PaneKind::browser: return "browser";
    case proto::PaneKind::chat: return "chat";
    default: return std::nullopt;
  }
}

base::Result<std::string> check_presence_target(proto::PaneKind kind, std::string_view pane_id,
                                                const proto::PresenceTarget& target,
                                                const std::function<bool(std::string_view)>& view_mounted) {
  constexpr std::string_view kNotHere = "Presence target does not belong to this pane";
  auto refused = [](std::string_view text) { return base::fail(base::ErrorKind::invalid_input, std::string(text)); };
  switch (kind) {
    case proto::PaneKind::files:
      if (!std::holds_alternative<proto::presence_target::File>(target)) return refused(kNotHere);
      // The dereference relies on presence_scope naming a scope for this kind. A kind newly
      // accepted in this switch needs one there too, or an empty optional would be dereferenced.
      return *presence_scope(kind);
    case proto::PaneKind::browser: {
      const auto* b = std::get_if<proto::presence_target::Browser>(&target);
      if (!b || b->pane != pane_id) return refused(kNotHere);
      if (view_mounted && !view_mounted(b->renderer)) return refused("Presence needs a mounted browser view");
      return *presence_scope(kind);
    }
    case proto::PaneKind::chat: {
      const auto* c = std::get_if<proto::presence_target::Chat>(&target);
      if (!c || c->pane != pane_id) return refused(kNotHere);
      return *presence_scope(kind);
    }
    default:
      return refused("Presence requires a files, browser, or agent pane");
  }
}

}  // namespace olva::core::pane
