/*
 * Lays one connection's open folders and selection over a copy of the pane's shared state, and
 * remembers the result in last_sent. A full rebuild runs in two steps: set_files_preview chooses
 * the selection, then refresh_files_view fills in the entries. Later refreshes compare against
 * last_sent and the selected file's identity to decide whether the file must be read again and
 * whether anything needs sending. The helpers take no locks themselves; the commands, previews and
 * refreshes that call them hold the view's lock and the commands lock.
 */
#include "core/pane/server/client_files_view.h"

#include <sys/stat.h>

#include "base/json/record.h"
#include "base/text.h"
#include "core/files/entry_paths.h"
#include "core/files/file_preview.h"
#include "core/pane/channel/reconnect.h"
#include "core/pane/server/files_commands.h"

namespace olva::core::pane {

namespace fs = std::filesystem;
namespace proto = protocol;
namespace r = protocol::request;
using base::ErrorKind;

namespace {

constexpr std::string_view kNoLinkedFile = "The note link did not lead to a file";

/// The root-relative path of a state's previewed file.
std::optional<std::string> selected_of(const proto::FilesState& state) {
  // With root "/n" and a selected "/n/docs/a.md" this gives "docs/a.md". No selection, a file
  // outside the root and the root itself all give none.
  if (!state.selected) return std::nullopt;
  auto below = files::strip_root_prefix(fs::path(state.selected->path), fs::path(state.root));
  if (!below || below->empty()) return std::nullopt;
  return base::valid_utf8(below->generic_string());
}

/// Two states (or entry lists) equal in every field.
template <class T>
bool same(const T& a, const T& b) {
  // Comparing the written JSON covers nested values without needing equality operators on the
  // record types.
  return base::json::write(a) == base::json::write(b);
}

/// The view's open folders as the listing names them.
std::set<std::string> open_paths(const fs::path& root, const std::set<std::string>& expanded) {
  // The view keeps folders relative to the root, while the listing is asked with full paths:
  // "docs/a" under "/n" becomes "/n/docs/a".
  std::set<std::string> open;
  for (const auto& folder : expanded) open.insert((root / folder).string());
  return open;
}

struct ViewListing {
  std::vector<proto::FileEntry> entries;
  std::optional<std::string> notice;
};

/// The root listed for the view's open folders; with `open_all` every folder is opened and the
/// view records the ones the walk finished.
base::Result<ViewListing> list_files_view(const FilesPane& pane, std::set<std::string>& expanded, bool open_all) {
  proto::FilesState base = copy_pane_shared_state(*pane.state);
  fs::path root(base.root);
  if (!open_all) return ViewListing{OLVA_TRY(list_files_with_open(pane, base, open_paths(root, expanded))), std::nullopt};
  auto walk = OLVA_TRY(list_every_folder(pane, base, open_paths(root, expanded)));
  // Cleared only once the walk has succeeded, so a failed walk leaves the view's open folders as
  // they were.
  expanded.clear();
  for (const auto& e : walk.entries) {
    if (!e.expanded) continue;
    if (auto below = files::strip_root_prefix(fs::path(e.path), root); below && !below->empty())
      expanded.insert(base::valid_utf8(below->generic_string()));
  }
  return ViewListing{std::move(walk.entries), std::move(walk.notice)};
}

/// Answers a preview order without changing the view: an error, or where a link led.
proto::Response preview_error(std::string message) { return proto::response::Error{std::move(message)}; }

}  // namespace

std::shared_ptr<ClientFilesView> new_client_files_view(const FilesPane& pane) {
  auto view = std::make_shared<ClientFilesView>();
  auto state = copy_pane_shared_state(*pane.state);
  view->location = state.location;
  // Only the place and the selection are filled in. With nothing revealed yet, the first refresh
  // opens the folders leading to this selection.
  view->selected_path = selected_of(state);
  return view;
}

std::optional<FileIdentity> file_identity_of(const FilesPane& pane, const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  fs::path root = pane.state->read([](const proto::FilesState& s) { return fs::path(s.root); });
  auto file = files::resolve_files_pane_path(root, *path);
  if (!file) return std::nullopt;
  struct stat st {};
  // stat follows links, so the identity is that of the file a link leads to.
  if (::stat(file->c_str(), &st) != 0) return std::nullopt;
  // Writing into a file keeps its device and inode, while renaming another file over it changes
  // the inode, which is how a refresh notices a replaced file. A file that is missing both times
  // compares equal, as none equals none.
  return FileIdentity{file->string(), static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_nlink)};
}

base::Result<proto::FilesState> set_files_preview(const FilesPane& pane, const std::optional<std::string>& path, bool load) {
  proto::FilesState state = copy_pane_shared_state(*pane.state);
  // The pane's own selection is dropped first, so a call without a path returns the state with no
  // preview.
  state.selected.reset();
  if (!path) return state;
  fs::path root(state.root);
  std::string relative = OLVA_TRY(files_view_path(root, *path));
  // Resolved inside the root: a link that leads out of it is not previewed.
  fs::path file = OLVA_TRY(files::resolve_files_pane_path(root, relative));
  std::error_code ec;
  // A missing file, a folder and a failed check all give false here, and so the same error.
  if (!fs::is_regular_file(file, ec)) return base::fail(ErrorKind::invalid_input, "No file selected");
  // The preview carries the path as asked for, not the resolved one, so a link inside the root
  // keeps its own name and selected_of can turn the path back into the same relative one.
  fs::path shown = root / relative;
  state.selected = OLVA_TRY(files::build_file_preview(shown, base::valid_utf8(shown.string()), root, load));
  return state;
}

void refresh_files_view(const FilesPane& pane, ClientFilesView& view, proto::FilesState& state, bool open_all) {
  // Selecting "docs/a/b.md" opens "docs" and "docs/a" and records the path as revealed. The next
  // refresh finds both paths equal and skips this, so it does not reopen a folder the user has
  // closed.
  if (view.selected_path != view.revealed_path) {
    // A selection opens the folders that lead to it once; folders closed afterwards stay closed.
    if (view.selected_path) files::expand_ancestors(view.expanded, *view.selected_path);
    view.revealed_path = view.selected_path;
  }
  auto listing = list_files_view(pane, view.expanded, open_all);
  if (!listing) {
    state.error = listing.error().message;
    return;
  }
  state.entries = std::move(listing->entries);
  if (open_all) view.expand_notice = std::move(listing->notice);
  // The notice is kept in the view, so later refreshes repeat it until the next view command
  // resets it.
  if (view.expand_notice) state.error = view.expand_notice;
}

void apply_files_view_command(ClientFilesView& view, const FilesPane& pane, const proto::Request& request, Outgoing out) {
  std::lock_guard lock(view.mutex);
  view.expand_notice.reset();
  fs::path root = pane.state->read([](const proto::FilesState& s) { return fs::path(s.root); });
  // Text that does not name a path inside the root is used as it stands, so the command goes on
  // instead of failing.
  auto folder = [&](const std::string& text) { return files_view_path(root, text).value_or(text); };
  bool open_all = false;
  if (auto* browse = std::get_if<r::BrowseFiles>(&request)) {
    // The list replaces the open folders entirely; a folder missing from it is closed.
    view.expanded.clear();
    for (const auto& path : browse->expanded) view.expanded.insert(folder(path));
  } else if (auto* toggle = std::get_if<r::ToggleDirectory>(&request)) {
    std::string path = folder(toggle->path);
    // erase gives 0 when the folder was not open, and only then is it inserted. Folders below it
    // keep their own entries, so closing "docs" leaves "docs/a" in the set.
    if (!view.expanded.erase(path)) view.expanded.insert(path);
  } else if (auto* all = std::get_if<r::SetAllDirectoriesExpanded>(&request)) {
    // Opening everything waits for the refresh below, since the folders are only known once the
    // tree has been walked.
    if (all->expanded) open_all = true;
    else view.expanded.clear();
  } else if (auto* reveal = std::get_if<r::RevealFile>(&request)) {
    std::string path = folder(reveal->path);
    files::expand_ancestors(view.expanded, path);
    view.expanded.insert(path);
    // The pane's own view is asked to reveal it too.
    std::lock_guard commands(*pane.commands_lock);
    // A failure here is queued first and does not end the command: the state still follows, with
    // the folder opened in this view.
    if (auto revealed = reveal_files_entry(pane, reveal->path); !revealed)
      out.send(proto::response::Error{revealed.error().message});
  }
  // The lock taken in the reveal branch was released at the end of that branch; taking it here
  // while still holding it would lock the same mutex twice.
  std::unique_lock commands(*pane.commands_lock);
  // Starting from the state last sent keeps the connection's preview without reading the file
  // again.
  proto::FilesState state = view.last_sent ? *view.last_sent : copy_pane_shared_state(*pane.state);
  refresh_files_view(pane, view, state, open_all);
  // The pane's commands can go on while the answer is queued. The view's lock is still held, so
  // answers for this view keep their order.
  commands.unlock();
  view.last_sent = state;
  out.send(proto::response::Files{std::move(state)});
}

proto::Response preview_in_client_view(PreviewAsk order, ClientFilesView& view, const FilesPane& pane) {
  std::lock_guard lock(view.mutex);
  std::lock_guard commands(*pane.commands_lock);
  proto::FilesState current = copy_pane_shared_state(*pane.state);
  fs::path root(current.root);
  // Changes go to a copy, which is stored only after the preview has succeeded. Each error return
  // before that leaves the view as it was.
  std::set<std::string> expanded = view.expanded;
  std::optional<std::string> target;
  // A note link comes first, then a place to restore that the pane has left, then a plain path.
  // With none of these the target stays empty, which gives the plain listing, or an error when the
  // full file was asked for.
  if (order.note_link) {
    const auto& link = *order.note_link;
    // A link is followed only inside the notes folder the pane shows now.
    if (link.root != current.root) return preview_error("The notes folder changed. Try again in the current folder.");
    auto relative = files::relative_entry_path(note_link_key(link.from, link.target, link.wiki));
    if (!relative) return preview_error(std::string(kNoLinkedFile));
    auto file = files::resolve_files_pane_path(root, *relative);
    std::error_code ec;
    if (!file || !fs::is_regular_file(*file, ec)) return preview_error(std::string(kNoLinkedFile));
    files::expand_ancestors(expanded, *relative);
    target = *relative;
  } else if (order.restore_at && *order.restore_at != current.location) {
    // Asked for a place the pane has left: what the pane shows now is previewed instead.
    target = selected_of(current);
  } else if (order.path && !order.path->empty()) {
    auto relative = files_view_path(root, *order.path);
    if (!relative) return preview_error(relative.error().message);
    target = *relative;
  }
  // Taken before the file is read: if the file is replaced in between, the stored identity is the
  // old one and the next refresh previews the file again. Taken afterwards, it would hide that
  // change.
  auto identity = file_identity_of(pane, target);
  base::Result<proto::FilesState> next = (order.full && !target)
                                             ? base::Result<proto::FilesState>(base::fail(ErrorKind::invalid_input, "No file selected"))
                                             : set_files_preview(pane, target, order.full);
  if (!next && order.restore_at) {
    // With a place to come back to, a file that cannot be shown any more gives the plain listing.
    if (auto plain = set_files_preview(pane, std::nullopt, false)) {
      next = std::move(plain);
      target.reset();
      // The plain listing has no selection, so its identity must be none as well; otherwise the
      // next refresh would see a difference.
      identity.reset();
    }
  }
  if (!next) return preview_error(next.error().message);
  view.expanded = std::move(expanded);
  view.selected_path = selected_of(*next);
  view.location = next->location;
  view.selected_identity = identity;
  refresh_files_view(pane, view, *next, false);
  // Copied before the state is moved into the answer, since later refreshes compare with it.
  view.last_sent = *next;
  return proto::response::Files{std::move(*next)};
}

bool refresh_client_files_view(ClientFilesView& view, const FilesPane& pane, Outgoing& out, bool forced, bool changed) {
  std::lock_guard lock(view.mutex);
  std::lock_guard commands(*pane.commands_lock);
  auto identity = file_identity_of(pane, view.selected_path);
  // An earlier error rules out the quick path, so a state with an error is rebuilt in full each
  // time.
  if (!forced && !changed && identity == view.selected_identity && view.last_sent && !view.last_sent->error) {
    // Only the folders can have changed: list them again, and send only what differs.
    auto listing = list_files_view(pane, view.expanded, false);
    // When the listing fails, control falls through to the full rebuild below, which reports the
    // error.
    if (listing) {
      if (!same(listing->entries, view.last_sent->entries)) {
        view.last_sent->entries = std::move(listing->entries);
        if (!out.send(proto::response::Files{*view.last_sent})) return true;
      }
      return view.last_sent->closed || out.queue().is_closed();
    }
  }
  proto::FilesState current = copy_pane_shared_state(*pane.state);
  if (view.location != current.location) {
    // The pane moved: its selection is taken, or ours where it still lies inside the new root.
    std::optional<std::string> kept;
    if (auto shown = selected_of(current)) {
      kept = shown;
    } else if (view.last_sent && view.selected_path) {
      // The old root and selection are joined and then cut at the new root: "/n" with
      // "docs/a/b.md" becomes "a/b.md" once the pane shows "/n/docs". A file outside the new root
      // is dropped.
      fs::path was = fs::path(view.last_sent->root) / *view.selected_path;
      auto below = files::strip_root_prefix(was, fs::path(current.root));
      if (below && !below->empty() && base::is_valid_utf8(below->generic_string())) kept = below->generic_string();
    }
    view.selected_path = std::move(kept);
    view.location = current.location;
    view.expanded.clear();
    // Forgetting what was revealed lets the refresh below open the folders to the kept selection
    // under the new root.
    view.revealed_path.reset();
  }
  // Worked out again because the move above may have changed the selected path.
  identity = file_identity_of(pane, view.selected_path);
  auto last_selected = view.last_sent ? selected_of(*view.last_sent) : std::nullopt;
  proto::FilesState next;
  // The sent preview is reused only when it had no error, the place and selected path are the
  // same, and the file's identity has not changed. Otherwise the file is read again.
  bool keep = view.last_sent && !view.last_sent->error && identity == view.selected_identity &&
              view.last_sent->location == current.location && last_selected == view.selected_path;
  if (keep) {
    next = current;
    next.selected = view.last_sent->selected;
  } else if (auto rebuilt = set_files_preview(pane, view.selected_path, false)) {
    next = std::move(*rebuilt);
  } else {
    next = current;
    next.error = rebuilt.error().message;
    // If the file cannot be previewed now but still exists under the same root and path, the old
    // preview stays beside the error. Otherwise the selection is cleared.
    bool same_file = view.last_sent && identity && view.last_sent->root == current.root && last_selected &&
                     view.selected_path && *last_selected == *view.selected_path;
    next.selected = same_file ? view.last_sent->selected : std::nullopt;
  }
  refresh_files_view(pane, view, next, false);
  view.selected_identity = identity;
  // Nothing is sent for an unchanged state, but the watch still ends if the pane or the
  // connection's queue has closed.
  if (!forced && view.last_sent && same(*view.last_sent, next)) return next.closed || out.queue().is_closed();
  view.last_sent = next;
  if (!out.send(proto::response::Files{next})) return true;
  return next.closed;
}

}  // namespace olva::core::pane
