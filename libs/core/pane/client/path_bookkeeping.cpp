/*
 * Works out how remembered paths and expanded folders change when something is renamed or deleted,
 * and tells the link about navigations. The path functions all rest on rebase_path, which gives a
 * value only for a path at or under the old root, so an empty result doubles as the test for "not
 * inside". Missing listings, replicas or channels give an empty or negative answer, not an error.
 */
#include "core/pane/client/path_bookkeeping.h"

#include "base/version.h"

namespace olva::core::pane {

namespace proto = protocol;

std::optional<std::string> rebase_optional_path(const std::optional<std::string>& path, const std::string& old_root,
                                                const std::string& new_root) {
  if (!path) return std::nullopt;
  if (auto moved = rebase_path(*path, old_root, new_root)) return moved;
  return path;
}

std::optional<std::string> forget_path_inside(const std::optional<std::string>& path, const std::string& folder) {
  // Only whether rebase_path succeeds matters here; the rebased text is thrown away.
  if (!path || rebase_path(*path, folder, "")) return std::nullopt;
  return path;
}

std::optional<std::string> listing_root_or(const std::optional<std::string>& folder, const PaneClient& client) {
  if (folder) return folder;
  if (!client.replica) return std::nullopt;
  auto snapshot = *client.replica->borrow();
  if (!snapshot || !snapshot->files) return std::nullopt;
  return snapshot->files->root;
}

std::optional<proto::Request> restore_expanded_after_rename(const proto::FilesState* listing,
                                                            const std::string& old_root,
                                                            const std::string& new_root) {
  if (!listing) return std::nullopt;
  // A renamed folder that was collapsed, with nothing expanded below it, needs no request, so this
  // pass looks for one expanded match first.
  bool moved = false;
  for (const auto& e : listing->entries) {
    if (e.expanded && rebase_path(e.path, old_root, new_root)) {
      moved = true;
      break;
    }
  }
  if (!moved) return std::nullopt;
  proto::request::BrowseFiles browse;
  for (const auto& e : listing->entries) {
    if (!e.expanded) continue;
    // Folders outside the rename are listed too, under their old paths, so the request names the
    // full expanded set.
    browse.expanded.push_back(rebase_path(e.path, old_root, new_root).value_or(e.path));
  }
  proto::request::FilesAt at;
  at.root = listing->root;
  at.request = std::make_unique<proto::Request>(std::move(browse));
  return proto::Request{std::move(at)};
}

std::pair<bool, std::uint64_t> post_folder_notice(const proto::FilesState* listing, std::string path,
                                                  PaneClient& client, std::uint64_t number) {
  if (!listing || !client.commands) return {false, number};
  // The listing's location travels with the notice; `number` comes back unchanged whether or not
  // the send works.
  LinkCommand notice{LinkCommand::ShowBusy{std::move(path), number, listing->location}};
  auto sent = client.commands->try_send(std::move(notice));
  return {sent.has_value(), number};
}

bool is_same_build(const std::optional<proto::PaneGreeting>& greeting) {
  return greeting && greeting->olva_version == base::kVersion;
}

}  // namespace olva::core::pane
