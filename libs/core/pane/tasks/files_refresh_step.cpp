#include "core/pane/tasks/files_refresh_step.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/json/record.h"
#include "base/text.h"

namespace olva::core::pane {

namespace fs = std::filesystem;
namespace proto = protocol;
namespace json = base::json;

namespace {

proto::FileEntryKind kind_of(const fs::directory_entry& e) {
  std::error_code ec;
  if (e.is_symlink(ec)) return proto::FileEntryKind::symlink;
  if (e.is_directory(ec)) return proto::FileEntryKind::directory;
  auto perms = e.status(ec).permissions();
  if (!ec && (perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) != fs::perms::none)
    return proto::FileEntryKind::executable;
  return proto::FileEntryKind::file;
}

struct Lister {
  bool show_hidden;
  const std::set<std::string>& expanded;
  std::vector<proto::FileEntry> out;

  base::Result<void> list(const fs::path& folder, std::uint32_t depth) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(base::Error(base::ErrorKind::io, "Could not list " + folder.string() + ": " + ec.message(), ec.value()));
    // Each entry beside the path it was found at: names that are not UTF-8 are listed with
    // replacement characters (the wire carries only UTF-8), but a folder is opened by its own path.
    std::vector<std::pair<proto::FileEntry, fs::path>> here;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = base::valid_utf8(it->path().filename().string());
      if (!show_hidden && name.starts_with('.')) continue;
      proto::FileEntry e;
      e.path = base::valid_utf8(it->path().string());
      e.name = std::move(name);
      e.kind = kind_of(*it);
      e.depth = depth;
      here.emplace_back(std::move(e), it->path());
    }
    std::sort(here.begin(), here.end(), [](const auto& x, const auto& y) {
      const proto::FileEntry &a = x.first, &b = y.first;
      bool ad = a.kind == proto::FileEntryKind::directory, bd = b.kind == proto::FileEntryKind::directory;
      if (ad != bd) return ad;
      return a.name < b.name;
    });
    for (auto& [e, path] : here) {
      if (out.size() >= kFilesListingLimit) return {};
      bool open = e.kind == proto::FileEntryKind::directory && expanded.contains(e.path);
      e.expanded = open;
      out.push_back(std::move(e));
      // A folder that cannot be read stays in the listing, shown without children.
      if (open) (void)list(path, depth + 1);
    }
    return {};
  }
};

}  // namespace

base::Result<std::vector<proto::FileEntry>> list_files_folder(const proto::FilesState& state) {
  std::set<std::string> expanded;
  for (const auto& e : state.entries)
    if (e.expanded) expanded.insert(e.path);
  Lister lister{state.show_hidden, expanded, {}};
  OLVA_TRY(lister.list(state.root, 0));
  return std::move(lister.out);
}

namespace {

/// Lists the pane's root for its own view and stores the listing when it changed; the commands
/// lock is held by the caller. Gives the record as it is then.
proto::FilesState refresh_shared_listing(const FilesRefreshTarget& pane) {
  auto current = pane.state->snapshot();
  if (!current.closed) {
    auto listing = pane.lister ? pane.lister(current) : list_files_folder(current);
    std::optional<std::string> error;
    if (!listing) error = listing.error().to_string();
    bool entries_changed = listing && json::write(*listing) != json::write(current.entries);
    if (entries_changed || error != current.error) {
      pane.state->update([&](proto::FilesState& s) {
        if (s.closed) return;
        if (listing) s.entries = std::move(*listing);
        s.error = error;
      });
      current = pane.state->snapshot();
    }
  }
  return current;
}

}  // namespace

void refresh_shared_files_listing(const FilesRefreshTarget& pane) {
  std::unique_lock commands = pane.commands_lock ? std::unique_lock(*pane.commands_lock) : std::unique_lock<std::mutex>();
  (void)refresh_shared_listing(pane);
}

bool run_files_refresh_step(FilesRefreshState& refresh, const FilesRefreshTarget& pane, Outgoing& out, bool first,
                            bool event) {
  (void)event;  // a change of the record is caught by comparing with what was sent
  std::unique_lock commands = pane.commands_lock ? std::unique_lock(*pane.commands_lock) : std::unique_lock<std::mutex>();
  {
    std::lock_guard lock(refresh.mutex);
    if (refresh.over) return true;
  }
  auto current = refresh_shared_listing(pane);
  std::string written = json::write(current);
  std::lock_guard lock(refresh.mutex);
  if (refresh.over) return true;
  if (first || refresh.last_sent != written) {
    if (!out.send(proto::response::Files{current})) return true;
    refresh.last_sent = std::move(written);
  }
  return current.closed;
}

}  // namespace olva::core::pane
