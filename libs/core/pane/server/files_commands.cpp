/*
 * Carries out the commands of a files pane on the tree below its root: browsing, editing,
 * trashing, archiving, encrypting, downloading and preparing script runs. A typical command parses
 * its path to root-relative text, resolves that on disk, checks that the pane is still open and
 * then does its work. Commands that change the view copy the shared state, list the tree again
 * with a chosen set of open folders and publish only if the listing worked. The listing comes
 * after the disk work, so when it fails the earlier view stays published although the disk has
 * changed.
 */
#include "core/pane/server/files_commands.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "crypto/encoding.h"
#include "crypto/secret.h"
#include "core/files/archives.h"
#include "core/files/copy_entry.h"
#include "core/files/encrypted_files.h"
#include "core/files/entry_paths.h"
#include "core/files/file_preview.h"
#include "core/files/files_git.h"
#include "core/files/note_embeds.h"
#include "core/files/placing.h"
#include "core/acp/agent_command.h"
#include "core/pane/tasks/files_refresh_step.h"

namespace olva::core::pane {

namespace fs = std::filesystem;
namespace proto = protocol;
using base::ErrorKind;
using files::relative_entry_path;

namespace {

/// How long one archive run may take.
constexpr std::chrono::minutes kArchiveLimit{10};

// The default kind fits bad input; callers name another where a client has to tell the cases
// apart, such as `busy` for a file that changed in the meantime.
std::unexpected<base::Error> refuse(std::string text, ErrorKind kind = ErrorKind::invalid_input) {
  return base::fail(kind, std::move(text));
}

// Returns a copy, so callers hold no reference into the shared state while they work on the disk.
fs::path root_of(const FilesPane& pane) {
  return pane.state->read([](const proto::FilesState& s) { return fs::path(s.root); });
}

// Commands that write to the disk ask this after their path checks and just before the write, so a
// pane closed in between starts no new work.
base::Result<void> check_open(const FilesPane& pane) {
  if (pane_shared_state_closed(*pane.state)) return refuse("this files pane is closed", ErrorKind::closed);
  return {};
}

/// The canonical root, for comparisons with canonical entries.
fs::path canonical_root(const fs::path& root) {
  std::error_code ec;
  fs::path c = fs::canonical(root, ec);
  // A root that cannot be resolved, for example because it was deleted, is used as given; the
  // steps that follow then meet the problem themselves.
  return ec ? root : c;
}

/// The folders a state has open, as the listing names them (absolute).
std::set<std::string> open_folders(const proto::FilesState& state) {
  std::set<std::string> out;
  for (const auto& e : state.entries)
    if (e.expanded) out.insert(e.path);
  return out;
}

/// `relative`'s proper ancestors (and with `itself`, `relative` too) as the listing of `root` names them.
void open_ancestors(std::set<std::string>& open, const fs::path& root, const std::string& relative, bool itself) {
  // For `a/b/c` the ancestors are `a` and `a/b`, and `itself` adds `a/b/c`. They are joined to the
  // root as passed in, so callers must pass the spelling the listing uses, not a canonical one
  // that may differ.
  std::set<std::string> rel;
  files::expand_ancestors(rel, relative);
  if (itself && !relative.empty()) rel.insert(relative);
  for (const auto& r : rel) open.insert((root / r).string());
}

/// The listing of `state.root` with exactly the folders of `open` expanded.
base::Result<std::vector<proto::FileEntry>> list_with(const FilesPane& pane, proto::FilesState state,
                                                      const std::set<std::string>& open) {
  // The lister learns which folders are open from the entries it is given. The old entries are
  // therefore replaced by bare markers with a path, a kind and the expanded flag, and nothing else
  // of the earlier listing carries over. `state` is a copy, so the caller's entries are untouched.
  state.entries.clear();
  for (const auto& path : open) {
    proto::FileEntry marker;
    marker.path = path;
    marker.kind = proto::FileEntryKind::directory;
    marker.expanded = true;
    state.entries.push_back(std::move(marker));
  }
  // A lister set on the pane takes the place of the default one.
  return pane.lister ? pane.lister(state) : list_files_folder(state);
}

/// Lists the pane again with the change applied to a copy of its state, then publishes it. A
/// listing that fails changes nothing that was published.
template <class Change>
base::Result<void> relist_and_publish(const FilesPane& pane, std::set<std::string> also_open, Change change) {
  proto::FilesState next = copy_pane_shared_state(*pane.state);
  std::set<std::string> open = open_folders(next);
  // The union keeps every folder that was open, so this route can open folders but never close
  // one. `publish_with_open` takes an exact set for that.
  open.merge(also_open);
  // Comes before the listing because fields such as `show_hidden` decide what is listed. When the
  // listing fails, the next line returns and the changed copy is dropped.
  change(next);
  next.entries = OLVA_TRY(list_with(pane, next, open));
  next.error.reset();
  publish_shared_state(*pane.state, [&](proto::FilesState& s) { s = next; });
  return {};
}

base::Result<proto::FilePreview> preview_of(const fs::path& file, const fs::path& root) {
  return files::build_file_preview(file, base::valid_utf8(file.string()), root, false);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

// Copies an entry to a new path, both relative to the root. The destination's folder must exist:
// `docs/a.txt` needs `docs`, and a name without a slash goes to the root. The new entry's
// ancestors are then opened, and hidden files are switched on if part of its path is hidden, so
// that the copy shows up in the listing.
base::Result<void> copy_files_entry(const FilesPane& pane, std::string_view from, std::string_view to) {
  fs::path root = root_of(pane);
  std::string source = OLVA_TRY(relative_entry_path(from));
  fs::path source_at = OLVA_TRY(files::resolve_existing_entry(root, source));
  std::string destination = OLVA_TRY(relative_entry_path(to));
  auto slash = destination.rfind('/');
  fs::path folder = slash == std::string::npos ? canonical_root(root)
                                               : OLVA_TRY(files::resolve_existing_folder(root, destination.substr(0, slash)));
  // Copying `a` to `a/b/copy` gives the folder `a/b`, which lies within `a`; the copy would then
  // walk into its own output.
  if (files::path_within(folder, source_at)) return refuse("A folder cannot be copied inside itself");
  std::string name = slash == std::string::npos ? destination : destination.substr(slash + 1);
  if (name.empty() || name == ".") return refuse("Give the copy a name");
  OLVA_TRY(check_open(pane));
  // The source goes in under its own name and not its resolved path, so the copying code can see a
  // link as a link.
  auto copied = files::copy_entry_tree(root / source, folder / name);
  if (!copied)
    return base::fail(copied.error().kind, "Could not copy " + source + " to " + destination + ": " + copied.error().message);
  std::set<std::string> open;
  open_ancestors(open, root, destination, false);
  bool hidden = files::has_hidden_component(destination);
  return relist_and_publish(pane, std::move(open), [&](proto::FilesState& s) {
    if (hidden) s.show_hidden = true;
  });
}

// Turns typed text into a path without checking that the target exists. Backslashes count as
// slashes, and `~` or `~/x` starts at the home folder. `~name` is not expanded and stays an
// ordinary name below the root.
base::Result<fs::path> resolve_typed_path(const fs::path& root, std::string_view typed) {
  if (typed.empty()) return refuse("Enter a folder or file path");
  std::string text(typed);
  for (auto& c : text)
    if (c == '\\') c = '/';
  fs::path path;
  if (text == "~" || (text.size() > 1 && text[0] == '~' && is_separator(text[1]))) {
    fs::path home = base::user_home();
    if (home.empty()) return refuse("This machine has no home folder", ErrorKind::not_found);
    path = home;
    // The slashes after `~` have to go, because joining an absolute path would replace the home
    // folder: `~//x` must become `x` below home.
    std::string_view rest = std::string_view(text).substr(1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (!rest.empty()) path /= std::string(rest);
  } else {
    path = text;
  }
  // Joining with an absolute path drops the root: with root `/w`, `sub` gives `/w/sub`, while
  // `/data` stays `/data`.
  return root / path;
}

// Picks the root for showing a file: for a Markdown file the nearest folder upward that holds a
// `.obsidian` folder, otherwise the file's own folder. `/v/notes/a.md` with `/v/.obsidian` gives
// the root `/v` and the selection `notes/a.md`.
base::Result<RootForFile> choose_root_for_file(const fs::path& file) {
  fs::path folder = file.parent_path();
  if (folder.empty()) return refuse("the file has no folder");
  if (file.filename().empty()) return refuse("the file has no name");
  fs::path root = folder;
  if (files::is_markdown_name(file.string())) {
    for (fs::path at = folder;; at = at.parent_path()) {
      std::error_code ec;
      // Links are not followed here, so a link named `.obsidian` does not mark a folder.
      auto marker = fs::symlink_status(at / ".obsidian", ec);
      if (!ec && marker.type() == fs::file_type::directory) {
        // A marked folder that cannot be listed would be of no use as a root, so the search then
        // goes on upward.
        fs::directory_iterator listable(at, ec);
        if (!ec) {
          root = at;
          break;
        }
      }
      // The parent of `/` is `/` itself, which ends the climb.
      if (at == at.parent_path()) break;
    }
  }
  auto selection = files::strip_root_prefix(file, root);
  return RootForFile{root, selection ? selection->generic_string() : file.filename().generic_string()};
}

// Opens a typed folder or file. A folder becomes the new root. A regular file inside the current
// root keeps that root and is only selected, and one outside gets its root from
// `choose_root_for_file`. Nothing is published until the new listing has succeeded.
base::Result<void> navigate_files_to(const FilesPane& pane, std::string_view typed) {
  OLVA_TRY(check_open(pane));
  proto::FilesState current = copy_pane_shared_state(*pane.state);
  fs::path old_root(current.root);
  fs::path typed_path = OLVA_TRY(resolve_typed_path(old_root, typed));
  std::error_code ec;
  // Fails when the target does not exist. It also resolves links and `..`, so the prefix
  // comparisons below work on canonical paths.
  fs::path canonical = fs::canonical(typed_path, ec);
  if (ec) return refuse("could not open " + std::string(typed) + ": " + ec.message(), base::errno_kind(ec.value()));
  auto status = fs::status(canonical, ec);
  bool folder = ec || status.type() == fs::file_type::directory;
  fs::path candidate = canonical;
  if (!folder) {
    fs::path parent = canonical.parent_path();
    if (parent.empty()) return refuse("the file has no folder");
    fs::path parent_at = fs::canonical(parent, ec);
    if (ec) return refuse("could not open " + std::string(typed) + ": " + ec.message());
    if (canonical.filename().empty()) return refuse("the file has no name");
    candidate = parent_at / canonical.filename();
  }
  fs::path old_canonical = canonical_root(old_root);
  fs::path new_root;
  std::optional<std::string> selection;
  if (folder) {
    new_root = candidate;
  } else if (status.type() == fs::file_type::regular) {
    auto inside = files::strip_root_prefix(candidate, old_canonical);
    if (inside && !inside->empty()) {
      new_root = old_canonical;
      selection = inside->generic_string();
    } else {
      auto chosen = OLVA_TRY(choose_root_for_file(candidate));
      new_root = chosen.root;
      selection = chosen.selection;
    }
  } else {
    return refuse("Choose a file or directory");
  }

  // The folders that were open stay open where they still lie under the new root.
  std::set<std::string> open;
  // Each path is taken relative to the old root, placed on that root's canonical form and then
  // taken relative to the new root. Moving from `/w` to `/w/a`, the open folder `/w/a/b` is kept,
  // `/w/c` is dropped, and `/w/a` needs no mark because it is now the root.
  for (const auto& path : open_folders(current)) {
    auto rel = files::strip_root_prefix(path, old_root);
    if (!rel) continue;
    auto kept = files::strip_root_prefix(old_canonical / *rel, new_root);
    if (kept && !kept->empty()) open.insert((new_root / *kept).string());
  }
  // When moving up, the way back is opened, the old root included: going from `/w/a/b` to `/w`
  // opens `/w/a` and `/w/a/b`.
  if (auto back = files::strip_root_prefix(old_canonical, new_root); back && !back->empty())
    open_ancestors(open, new_root, back->generic_string(), true);
  bool show_hidden = current.show_hidden;
  std::optional<proto::FilePreview> selected;
  if (selection) {
    open_ancestors(open, new_root, *selection, false);
    if (files::has_hidden_component(*selection)) show_hidden = true;
    // A file that cannot be previewed does not stop the move; the pane opens there with nothing
    // selected.
    auto preview = preview_of(new_root / *selection, new_root);
    if (preview) selected = std::move(*preview);
  }
  proto::FilesState next = current;
  next.root = base::valid_utf8(new_root.string());
  next.show_hidden = show_hidden;
  // Goes up by one with each move and stays at the largest value instead of wrapping to 0, so a
  // move never makes it smaller.
  next.location = current.location == std::numeric_limits<std::uint64_t>::max() ? current.location : current.location + 1;
  next.selected = std::move(selected);
  next.error.reset();
  next.entries = OLVA_TRY(list_with(pane, next, open));
  publish_shared_state(*pane.state, [&](proto::FilesState& s) {
    // Presence may have changed while the listing ran, so the live value is kept and not the one
    // copied at the start.
    next.presence = s.presence;
    s = next;
  });
  // This pane keeps no recent history of its own, so there is no visit to record.
  return {};
}

base::Result<void> select_files_entry(const FilesPane& pane, std::string_view path) {
  fs::path root = root_of(pane);
  std::string relative = OLVA_TRY(relative_entry_path(path));
  fs::path entry = OLVA_TRY(files::resolve_existing_entry(root, relative));
  OLVA_TRY(check_open(pane));
  // Stays empty for anything but a regular file, so selecting a folder clears the earlier preview.
  // For a regular file a failed preview fails the whole command, unlike in `navigate_files_to`.
  std::optional<proto::FilePreview> selected;
  std::error_code ec;
  if (fs::is_regular_file(entry, ec)) selected = OLVA_TRY(preview_of(root / relative, root));
  std::set<std::string> open;
  open_ancestors(open, root, relative, false);
  bool hidden = files::has_hidden_component(relative);
  return relist_and_publish(pane, std::move(open), [&](proto::FilesState& s) {
    s.selected = selected;
    if (hidden) s.show_hidden = true;
  });
}

base::Result<void> clear_files_selection(const FilesPane& pane) {
  OLVA_TRY(check_open(pane));
  return relist_and_publish(pane, {}, [](proto::FilesState& s) { s.selected.reset(); });
}

// The flag is changed on the copy before it is listed, so the published entries and the flag
// always agree.
base::Result<void> set_show_hidden_files(const FilesPane& pane, bool show) {
  OLVA_TRY(check_open(pane));
  return relist_and_publish(pane, {}, [show](proto::FilesState& s) { s.show_hidden = show; });
}

base::Result<void> refresh_files_state(const FilesPane& pane) {
  // A refresh that comes after the pane was closed is no error and does nothing, while the other
  // view commands refuse.
  if (pane_shared_state_closed(*pane.state)) return {};
  return relist_and_publish(pane, {}, [](proto::FilesState&) {});
}

namespace {

/// The root-relative target of an embed source in the note `from`.
base::Result<std::string> resolve_embed_target(const fs::path& root, std::string_view from, std::string_view src) {
  std::string note = OLVA_TRY(relative_entry_path(from));
  // The part from `#` on names a heading, not a file; without a `#` the whole source is taken. The
  // cut comes before decoding, so an escaped `%23` remains part of the name.
  std::string target = files::percent_decode(src.substr(0, src.find('#')));
  if (!base::is_valid_utf8(target)) return refuse("The embed has invalid UTF-8");
  std::string last = fs::path(target).filename().string();
  // Searching from the second character ignores a leading dot, so `.env` has no extension and
  // `a.png` has one. `..` is excluded because its second dot would count.
  bool has_extension = last != ".." && last.find('.', 1) != std::string::npos;
  // A name with another extension is looked up as a file. Markdown names and bare names such as
  // `Plan` are matched against the list of notes instead.
  if (!files::is_markdown_name(target) && has_extension) {
    if (auto found = files::find_linked_file(root, note, target)) return *found;
    return refuse(target + " was not found", ErrorKind::not_found);
  }
  auto notes = OLVA_TRY(files::list_notes(root));
  return files::find_note_by_name(notes, note, src);
}

}  // namespace

base::Result<std::string> resolve_embed_request(const FilesPane& pane, std::string_view from, std::string_view src) {
  fs::path root = root_of(pane);
  std::string target = OLVA_TRY(resolve_embed_target(root, from, src));
  // Called for its refusal only: the resolved path is dropped and the root-relative name is
  // returned.
  OLVA_TRY(files::resolve_files_pane_path(root, target));
  return target;
}

// Builds the preview of an embedded file. If the source has a heading after `#` and the file is
// Markdown, the text is cut down to that section, so `Plan#Goals` shows only the part under Goals.
// With an empty heading or another kind of body the whole preview is returned.
base::Result<proto::FilePreview> read_file_embed_request(const FilesPane& pane, std::string_view from,
                                                         std::string_view src) {
  fs::path root = root_of(pane);
  std::string target = OLVA_TRY(resolve_embed_target(root, from, src));
  auto hash = src.find('#');
  std::optional<std::string_view> heading;
  if (hash != std::string_view::npos) heading = src.substr(hash + 1);
  fs::path file = OLVA_TRY(files::resolve_files_pane_path(root, target));
  auto preview = OLVA_TRY(files::build_file_preview(file, target, root, false));
  auto* markdown = std::get_if<proto::file_body::Markdown>(&preview.body);
  if (!markdown || !heading || heading->empty()) return preview;
  std::string decoded = files::percent_decode(*heading);
  if (!base::is_valid_utf8(decoded)) return refuse("The embed heading has invalid UTF-8");
  markdown->text = OLVA_TRY(files::extract_heading_section(markdown->text, decoded));
  return preview;
}

// Checks the file name and resolves the folder, where an empty `directory` means the root. The
// name is not part of the result: `place_import_upload` parses it again from the finished upload.
base::Result<fs::path> import_destination_folder(const FilesPane& pane, std::string_view directory,
                                                 std::string_view name) {
  std::string parsed = OLVA_TRY(relative_entry_path(name));
  if (parsed.find('/') != std::string::npos) return refuse("Give the file a name without a directory");
  fs::path root = root_of(pane);
  if (directory.empty()) return canonical_root(root);
  std::string folder = OLVA_TRY(relative_entry_path(directory));
  return files::resolve_existing_folder(root, folder);
}

// An attachment goes beside its note: `notes/day.md` gives the folder `notes`, and a note at the
// top gives the root.
base::Result<fs::path> note_attachment_folder(const FilesPane& pane, std::string_view from, std::string_view name) {
  OLVA_TRY(files::check_attachment_name(name));
  fs::path root = root_of(pane);
  std::string note = OLVA_TRY(relative_entry_path(from));
  auto slash = note.rfind('/');
  if (slash == std::string::npos) return canonical_root(root);
  return files::resolve_existing_folder(root, note.substr(0, slash));
}

namespace {

/// Drops an upload's staging folder (and the staged file with it) when the placing step ends.
struct StagingGone {
  fs::path folder;
  ~StagingGone() {
    // A destructor has nobody to report to, so a failed removal is dropped. An empty path means
    // there is no folder to remove.
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
  }
};

}  // namespace

base::Result<void> place_import_upload(const FilesPane& pane, const fs::path& folder, UploadSession::Finished upload) {
  // Declared before the first step that can return, so a refused or failed upload loses its
  // staging folder too.
  StagingGone staging{upload.folder};
  std::string name = OLVA_TRY(relative_entry_path(upload.name));
  OLVA_TRY(check_open(pane));
  std::string saved = OLVA_TRY(files::persist_under_copy_name(upload.file, folder, name, files::split_file_name(name, true)));
  fs::path root = root_of(pane);
  std::set<std::string> open;
  // `folder` is compared with the canonical root and then named again below the root as the
  // listing spells it. The folder itself is opened as well, since the new file would otherwise
  // stay out of sight.
  if (auto rel = files::strip_root_prefix(folder, canonical_root(root)); rel && !rel->empty())
    open_ancestors(open, root, rel->generic_string(), true);
  // Looks at the name the saving step returned, which can differ from the one asked for.
  bool hidden = saved.starts_with('.');
  return relist_and_publish(pane, std::move(open), [&](proto::FilesState& s) {
    if (hidden) s.show_hidden = true;
  });
}

// Moves a finished upload into the note's folder and returns the embed text for it. The view is
// listed again with its open folders unchanged.
base::Result<std::string> place_note_attachment(const FilesPane& pane, const fs::path& folder,
                                                UploadSession::Finished upload) {
  StagingGone staging{upload.folder};
  OLVA_TRY(check_open(pane));
  std::string embed = OLVA_TRY(files::save_note_attachment(folder, upload.name, upload.file));
  OLVA_TRY(relist_and_publish(pane, {}, [](proto::FilesState&) {}));
  return embed;
}

namespace {

/// An entry's own path (a link is not followed at the entry itself): its folder resolved inside
/// the root, then its name.
base::Result<fs::path> entry_itself(const fs::path& root, const std::string& relative) {
  // Only the folder part is resolved. For `a/link` the result is the resolved `a` plus `link`, so
  // a delete or rename acts on the link and leaves its target alone.
  auto slash = relative.rfind('/');
  fs::path folder = slash == std::string::npos ? canonical_root(root)
                                               : OLVA_TRY(files::resolve_existing_folder(root, relative.substr(0, slash)));
  std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  if (name.empty() || name == ".") return refuse(std::string(files::kNotInsidePane));
  std::error_code ec;
  // Also finds a link whose target is gone, which a status that follows links would report as
  // missing.
  auto status = fs::symlink_status(folder / name, ec);
  if (ec || status.type() == fs::file_type::not_found) return refuse("There is no " + relative + ".", ErrorKind::not_found);
  return folder / name;
}

/// Where a new entry goes: its folder inside the root, then its name; nothing may be there yet.
base::Result<fs::path> new_entry_at(const fs::path& root, const std::string& relative) {
  auto slash = relative.rfind('/');
  fs::path folder = slash == std::string::npos ? canonical_root(root)
                                               : OLVA_TRY(files::resolve_existing_folder(root, relative.substr(0, slash)));
  std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  if (name.empty() || name == ".") return refuse("Give the entry a name");
  // Does not test whether the name is free. The callers use `mkdir`, `O_EXCL` or a rename that
  // never replaces, each of which refuses a taken name in the same step that would create it, with
  // no gap in between.
  return folder / name;
}

// Renames in one kernel step that fails with EEXIST when `to` is taken, where a plain rename could
// replace it. An empty error code means success. Like any rename it cannot cross file systems and
// then gives EXDEV.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return {errno, std::generic_category()};
}

/// A path as the Trash's info files write it: every byte but unreserved ones and '/' escaped, so
/// a name with a line feed cannot add a line of its own.
std::string trash_path_text(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned, since a negative value for bytes above 127 would break the index into the
  // digits below.
  for (unsigned char c : path.string()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
                 c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      // The upper and lower four bits become one hex digit each: a space is byte 32, or 2 * 16 +
      // 0, and is written `%20`.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

/// The freedesktop Trash of the user: files/ and info/ beside our own data folder.
fs::path trash_folder() { return base::data_dir().parent_path() / "Trash"; }

// Moves by rename alone and never copies, so an entry on another file system than the Trash stays
// where it is and an error comes back. Taken names get a number: with the stem `a` and the
// extension `.txt` the tries are `a.txt`, `a.1.txt`, `a.2.txt` and so on, up to `kNameCandidates`.
base::Result<void> move_to_trash(const fs::path& entry, const std::string& relative) {
  fs::path trash = trash_folder();
  OLVA_TRY(base::create_dirs(trash / "files", 0700));
  OLVA_TRY(base::create_dirs(trash / "info", 0700));
  std::string name = entry.filename().string();
  auto parts = files::split_file_name(name, true);
  for (unsigned n = 0; n < files::kNameCandidates; ++n) {
    std::string candidate = n == 0 ? name : parts.stem + "." + std::to_string(n) + parts.extension;
    // The info file claims the name first, as the Trash's readers expect.
    fs::path info = trash / "info" / (candidate + ".trashinfo");
    // `O_EXCL` lets just one program create the name, so two deletions at once cannot claim the
    // same one.
    int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::fail(ErrorKind::io, "Could not move " + relative + " to the Trash: " + std::generic_category().message(errno));
    }
    std::time_t now = std::time(nullptr);
    char when[32];
    std::tm tm{};
    ::localtime_r(&now, &tm);
    // The format gives 19 characters for a four-digit year, which fit the buffer together with the
    // closing null. It is local time, without a zone.
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string text = "[Trash Info]\nPath=" + trash_path_text(entry) + "\nDeletionDate=" + when + "\n";
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    // A short write counts as an I/O error and skips the move, so no entry lands in the Trash with
    // an incomplete info file.
    std::error_code moved = written ? rename_no_replace(entry, trash / "files" / candidate) : std::error_code(EIO, std::generic_category());
    if (!moved) return {};
    ::unlink(info.c_str());
    // The name was free in info/ but taken in files/, for example by an entry that has lost its
    // info file. The claim has just been removed, and the next number is tried.
    if (moved == std::errc::file_exists) continue;
    return base::fail(ErrorKind::io, "Could not move " + relative + " to the Trash: " + moved.message());
  }
  return base::fail(ErrorKind::already_exists, "The Trash holds too many entries named " + name);
}

}  // namespace

base::Result<void> new_files_entry(const FilesPane& pane, std::string_view path, proto::EntryKind kind) {
  fs::path root = root_of(pane);
  std::string relative = OLVA_TRY(relative_entry_path(path));
  fs::path at = OLVA_TRY(new_entry_at(root, relative));
  OLVA_TRY(check_open(pane));
  if (kind == proto::EntryKind::directory) {
    if (::mkdir(at.c_str(), 0755) != 0)
      return base::fail(base::errno_kind(errno), "Could not create " + relative + ": " + std::generic_category().message(errno));
  } else {
    // Together with `O_CREAT`, `O_EXCL` also refuses a link at this name, even one that points
    // nowhere. The new file is left empty, and the process's umask narrows the mode.
    int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
      return base::fail(base::errno_kind(errno), "Could not create " + relative + ": " + std::generic_category().message(errno));
    ::close(fd);
  }
  std::set<std::string> open;
  open_ancestors(open, root, relative, false);
  bool hidden = files::has_hidden_component(relative);
  return relist_and_publish(pane, std::move(open), [&](proto::FilesState& s) {
    if (hidden) s.show_hidden = true;
  });
}

base::Result<void> rename_files_entry(const FilesPane& pane, std::string_view from, std::string_view to) {
  fs::path root = root_of(pane);
  std::string source = OLVA_TRY(relative_entry_path(from));
  fs::path entry = OLVA_TRY(entry_itself(root, source));
  std::string wanted = OLVA_TRY(relative_entry_path(to));
  // A bare name stays in the entry's folder.
  std::string target_rel = wanted.find('/') == std::string::npos && source.rfind('/') != std::string::npos
                               ? source.substr(0, source.rfind('/') + 1) + wanted
                               : wanted;
  // Renaming `a/b.txt` to `c.txt` gives `a/c.txt`, while `d/c.txt` is read from the root. The
  // target's folder must already exist.
  fs::path target = OLVA_TRY(new_entry_at(root, target_rel));
  std::error_code ec;
  // Concerns real folders only. `symlink_status` reports a link to a folder as a link, and moving
  // that moves no tree.
  if (fs::is_directory(fs::symlink_status(entry, ec)) && files::path_within(target.parent_path(), entry))
    return refuse("A folder cannot be moved inside itself");
  OLVA_TRY(check_open(pane));
  if (auto moved = rename_no_replace(entry, target))
    return base::fail(base::errno_kind(moved.value()), "Could not rename " + source + " to " + target_rel + ": " + moved.message());
  std::set<std::string> open;
  open_ancestors(open, root, target_rel, false);
  bool hidden = files::has_hidden_component(target_rel);
  return relist_and_publish(pane, std::move(open), [&](proto::FilesState& s) {
    if (hidden) s.show_hidden = true;
  });
}

// Saves edited text only while the file still holds `original`, the text the editing started from.
// If it differs, the write is refused as busy and the newer contents stay. The bytes themselves
// are compared, so a file rewritten with the same contents still passes.
base::Result<void> write_files_entry(const FilesPane& pane, std::string_view path, std::string_view original,
                                     std::string_view text) {
  fs::path root = root_of(pane);
  std::string relative = OLVA_TRY(relative_entry_path(path));
  fs::path file = OLVA_TRY(files::resolve_existing_entry(root, relative));
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return refuse(relative + " is not a file");
  OLVA_TRY(check_open(pane));
  auto current = base::read_file(file);
  if (!current) return base::fail(current.error().kind, "Could not read " + relative + ": " + current.error().message);
  if (*current != original)
    return refuse(relative + " changed since it was opened. Reload it and try again.", ErrorKind::busy);
  auto mode = fs::status(file, ec).permissions();
  base::AtomicWriteOptions options;
  // Hands the file's present mode to the write, so saving does not change it; the mask keeps the
  // setuid, setgid and sticky bits as well.
  options.mode = static_cast<unsigned>(mode) & 07777;
  // The file was read a moment ago, so its folder exists. If that folder vanishes in between, the
  // write fails and does not make it again.
  options.create_parents = false;
  auto written = base::write_file_atomic(file, text, options);
  if (!written) return base::fail(written.error().kind, "Could not write " + relative + ": " + written.error().message);
  return relist_and_publish(pane, {}, [](proto::FilesState&) {});
}

base::Result<void> delete_files_entry(const FilesPane& pane, std::string_view path, bool permanent) {
  fs::path root = root_of(pane);
  std::string relative = OLVA_TRY(relative_entry_path(path));
  fs::path entry = OLVA_TRY(entry_itself(root, relative));
  OLVA_TRY(check_open(pane));
  if (permanent) {
    std::error_code ec;
    fs::remove_all(entry, ec);  // a link goes, not what it points to
    if (ec) return base::fail(base::errno_kind(ec.value()), "Could not delete " + relative + ": " + ec.message());
  } else {
    OLVA_TRY(move_to_trash(entry, relative));
  }
  std::string selected_path = (root / relative).string();
  return relist_and_publish(pane, {}, [&](proto::FilesState& s) {
    // Deleting a folder also clears a selection below it: with `docs` gone, a preview of
    // `docs/a.txt` is dropped.
    if (s.selected && files::path_within(fs::path(s.selected->path), fs::path(selected_path))) s.selected.reset();
  });
}

// Returns the bytes as they are stored, without decrypting them.
base::Result<std::string> read_encrypted_request(const FilesPane& pane, std::string_view path) {
  fs::path file = OLVA_TRY(files::resolve_files_pane_path(root_of(pane), path));
  auto bytes = base::read_file(file);
  if (!bytes) return base::fail(bytes.error().kind, file.string() + ": " + bytes.error().message);
  return std::move(*bytes);
}

// Serves a file in pieces of at most 256 KiB. The first request has offset 0 and may leave the
// revision out; later ones send back the revision they were given with the next offset, until the
// total size is reached. A file of 600 KiB comes as 256, 256 and 88 KiB.
base::Result<proto::response::FileDownloadChunk> read_file_download_chunk(const FilesPane& pane, std::string_view path,
                                                                        std::uint64_t offset,
                                                                        const std::optional<std::string>& revision) {
  constexpr std::size_t kChunk = 256 * 1024;
  fs::path root = root_of(pane);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return refuse("The file folder is unavailable", ErrorKind::unavailable);
  auto relative = relative_entry_path(path);
  if (!relative) return refuse("Choose a file to download");
  auto file = files::resolve_existing_entry(root, *relative);
  if (!file) return refuse("Choose a file to download");
  // `O_NONBLOCK` keeps the open from hanging on a named pipe without a writer. `O_NOFOLLOW`
  // refuses a link that took the last name after the path was resolved.
  int fd = ::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return refuse("Choose a file to download");
  struct stat st {};
  // Type, size and revision are taken from the open descriptor, so they describe the file being
  // read even if its path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuse("Choose a file to download");
  }
  // The revision names this one file in this one state: replacing or writing it changes it.
  std::string now = std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + "-" + std::to_string(st.st_size) + "-" +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Without a revision only the start may be asked for. An offset equal to the size is allowed and
  // gives an empty piece, as for an empty file; a larger one is refused, so `size - offset` below
  // cannot wrap.
  if ((!revision && offset != 0) || offset > size) {
    ::close(fd);
    return refuse("The download offset is invalid");
  }
  if (revision && *revision != now) {
    ::close(fd);
    return refuse("The file changed during download. Try again.", ErrorKind::busy);
  }
  std::vector<std::uint8_t> bytes(std::min<std::uint64_t>(kChunk, size - offset));
  std::size_t got = 0;
  // `pread` may return less than asked, so reading goes on behind what has arrived. An interrupted
  // call is repeated; 0 means the file became shorter than its size said, and the check after the
  // loop then refuses the piece.
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != bytes.size()) return refuse("The file changed during download. Try again.", ErrorKind::busy);
  return proto::response::FileDownloadChunk{crypto::base64_encode(bytes, true), now, size};
}

// Does the path checks for an archive job and returns just two paths and the operation, so
// `run_archive_job` needs neither the pane nor its state. For extraction `path` is the archive and
// `destination` the folder to make; for packing `path` is the content and `destination` the new
// archive.
base::Result<ArchiveJob> prepare_archive_job(const FilesPane& pane, std::string_view path, std::string_view destination,
                                             proto::ArchiveOperation operation) {
  OLVA_TRY(check_open(pane));
  fs::path root = root_of(pane);
  std::string source_rel = OLVA_TRY(relative_entry_path(path));
  fs::path source = OLVA_TRY(files::resolve_existing_entry(root, source_rel));
  std::error_code ec;
  auto status = fs::symlink_status(source, ec);
  if (destination.empty()) return refuse("Give the destination a name");
  std::string target_rel = OLVA_TRY(relative_entry_path(destination));
  auto slash = target_rel.rfind('/');
  fs::path folder = slash == std::string::npos ? canonical_root(root)
                                               : OLVA_TRY(files::resolve_existing_folder(root, target_rel.substr(0, slash)));
  std::string name = slash == std::string::npos ? target_rel : target_rel.substr(slash + 1);
  if (name.empty() || name == ".") return refuse("Give the destination a name");
  fs::path target = folder / name;
  if (operation == proto::ArchiveOperation::extract) {
    if (status.type() != fs::file_type::regular ||
        !files::archive_kind_of(source.filename().string(), files::ArchiveNaming::extraction_folder))
      return refuse("Choose a zip, tar, 7z or rar archive to extract");
  } else {
    if (status.type() != fs::file_type::regular && status.type() != fs::file_type::directory)
      return refuse("Choose a regular file or folder to archive");
    // Packing `a` into `a/out.zip` would make the tool read the archive it is still writing.
    if (files::path_within(folder, source)) return refuse("An archive cannot be created inside the folder it contains");
  }
  return ArchiveJob{source, target, operation};
}

// Runs the archive tool for a prepared job. Extraction checks the members, unpacks into a new
// folder and checks the result; packing needs a free destination name. The checks read from disk,
// so they are handed to `blocking` and do not hold up other coroutines.
base::async::Task<base::Result<void>> run_archive_job(ArchiveJob job) {
  base::async::Command tool{std::string(files::kArchiveTool)};
  std::error_code ec;
  if (job.operation == proto::ArchiveOperation::extract) {
    // Every member is looked at first: one that would land outside the target, or a link, stops
    // the whole extraction before anything is written.
    auto members = co_await base::async::blocking(&files::check_archive_members, job.source);
    if (!members) co_return std::unexpected(members.error());
    // A fresh folder of its own: an archive never writes over what is there.
    if (!fs::create_directory(job.destination, ec) || ec)
      co_return base::fail(ErrorKind::already_exists, "Could not create " + job.destination.filename().string() + ": " +
                                                          (ec ? ec.message() : std::string("it exists already")));
    // Owners, permissions, ACLs, extended attributes and file flags stored in the archive are not
    // applied. `--keep-old-files` keeps a later member from replacing an earlier one of the same
    // name.
    tool.args({"-x", "--no-same-owner", "--no-same-permissions", "--no-acls", "--no-xattrs", "--no-fflags",
               "--keep-old-files", "-f", job.source.string(), "-C", job.destination.string()});
  } else {
    if (fs::symlink_status(job.destination, ec).type() != fs::file_type::not_found)
      co_return base::fail(ErrorKind::already_exists, job.destination.filename().string() + " exists already");
    // Of the operations that are not extraction, zip gets its own format and the rest become a tar
    // compressed with gzip.
    if (job.operation == proto::ArchiveOperation::zip)
      tool.args({"-c", "--format", "zip"});
    else
      tool.args({"-c", "-z"});
    // `-C` enters the source's parent first, so members are stored as `docs/a.txt` and not under a
    // full path. `--` keeps a name that starts with a dash from being read as an option.
    tool.args({"-f", job.destination.string(), "-C", job.source.parent_path().string(), "--",
               job.source.filename().string()});
  }
  auto ran = co_await files::run_limited(std::move(tool), kArchiveLimit);
  // Used from the point where the tool was tried, so that a half-filled folder or a partial
  // archive does not stay behind. Errors of the removal are dropped, and the caller gets the one
  // that caused it.
  auto fail_and_clean = [&](base::Error error) -> base::Result<void> {
    std::error_code ignored;
    fs::remove_all(job.destination, ignored);
    return std::unexpected(std::move(error));
  };
  if (!ran) {
    if (ran.error().kind == ErrorKind::not_found)
      co_return fail_and_clean(base::Error(ErrorKind::not_found, "The archive tool bsdtar is not installed on this machine."));
    co_return fail_and_clean(ran.error());
  }
  if (!ran->status.success())
    co_return fail_and_clean(base::Error(ErrorKind::other, files::archive_failure_text(ran->status, ran->stderr_text)));
  if (job.operation == proto::ArchiveOperation::extract) {
    // The members were checked before; this catches an archive that changed in between.
    auto checked = co_await base::async::blocking(&files::check_extracted_tree, job.destination);
    if (!checked) co_return fail_and_clean(checked.error());
  }
  co_return base::Result<void>{};
}

base::Result<void> encrypt_files_entry(const FilesPane& pane, std::string_view path, const proto::Sealing& sealing) {
  fs::path root = root_of(pane);
  std::string relative = OLVA_TRY(relative_entry_path(path));
  // The entry itself: a link is refused by the encryption, never followed.
  fs::path entry = OLVA_TRY(entry_itself(root, relative));
  // Parsed before the file is touched, so a malformed recipient leaves everything as it was.
  auto recipient = OLVA_TRY(files::parse_file_recipient(sealing.recipient));
  OLVA_TRY(check_open(pane));
  files::EncryptionTarget target{std::move(recipient), sealing.who, sealing.org, sealing.keyring};
  OLVA_TRY(files::encrypt_file(entry, target));
  std::string was = (root / relative).string();
  return relist_and_publish(pane, {}, [&](proto::FilesState& s) {
    // The path is spelled as in `select_files_entry`, the root as given plus the relative path, so
    // comparing plain text is enough.
    if (s.selected && s.selected->path == was) s.selected.reset();
  });
}

// Puts contents that arrive already decrypted in the place of an encrypted file. The plain file is
// written first and the encrypted one removed after that, so a failed write leaves the encrypted
// file where it was.
base::Result<void> decrypt_files_entry(const FilesPane& pane, std::string_view path, const proto::Restored& file) {
  fs::path root = root_of(pane);
  std::string relative = OLVA_TRY(relative_entry_path(path));
  fs::path entry = OLVA_TRY(entry_itself(root, relative));
  if (!files::is_encrypted_file(entry)) return refuse(relative + " is not a file Olva encrypted");
  fs::path folder = OLVA_TRY(files::encryptable_file_parent(entry, "decrypt"));
  auto decoded = crypto::base64_decode(file.contents, true);
  if (!decoded) return refuse("the decrypted contents did not arrive whole");
  // Wipes the decoded bytes on every way out, early returns included. It is declared after
  // `decoded` and so destroyed before it, while the bytes still exist.
  struct Wiped {
    std::vector<std::uint8_t>& bytes;
    ~Wiped() { crypto::wipe(bytes); }
  } wiped{*decoded};
  OLVA_TRY(files::check_file_name(file.name));
  OLVA_TRY(check_open(pane));
  std::optional<std::chrono::system_clock::time_point> modified;
  // The value counts whole seconds since 1970; without one, no time is handed to the writing step.
  if (file.modified) modified = std::chrono::system_clock::time_point(std::chrono::seconds(*file.modified));
  OLVA_TRY(files::write_decrypted_file(folder, file.name, *decoded, modified));
  // An entry that is already gone is what was wanted, so ENOENT does not count as a failure.
  if (::unlink(entry.c_str()) != 0 && errno != ENOENT)
    return base::fail(base::errno_kind(errno), entry.string() + ": " + std::generic_category().message(errno));
  return relist_and_publish(pane, {}, [](proto::FilesState&) {});
}

namespace {

/// One entry of the Trash: its name in files/, where it came from and when it went.
struct TrashInfo {
  std::string name;
  fs::path original;
  std::string deleted;
};

// Gathers what the Trash's info files say. One that cannot be read, is larger than 64 KiB or has
// no absolute `Path=` is left out, and if the info folder cannot be opened the list is empty.
std::vector<TrashInfo> read_trash_infos() {
  std::vector<TrashInfo> out;
  std::error_code ec;
  for (fs::directory_iterator it(trash_folder() / "info", ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (!file.ends_with(".trashinfo") || !it->is_regular_file(ec)) continue;
    auto text = base::read_file(it->path());
    if (!text || text->size() > 64 * 1024) continue;
    TrashInfo info;
    // `a.1.txt.trashinfo` belongs to `files/a.1.txt`. This name may carry a number and so differ
    // from the last part of the original path.
    info.name = file.substr(0, file.size() - std::string_view(".trashinfo").size());
    // Goes through the text line by line and keeps the first `Path=` and the first
    // `DeletionDate=`. Without a final line feed the rest counts as the last line.
    for (std::string_view rest = *text; !rest.empty();) {
      auto end_of_line = rest.find('\n');
      std::string_view line = rest.substr(0, end_of_line);
      rest = end_of_line == std::string_view::npos ? std::string_view{} : rest.substr(end_of_line + 1);
      // Undoes the escaping of `trash_path_text`, so `a%20b` becomes `a b`. The 5 is the length of
      // `Path=`, and the 13 below that of `DeletionDate=`.
      if (line.starts_with("Path=") && info.original.empty()) info.original = files::percent_decode(line.substr(5));
      if (line.starts_with("DeletionDate=") && info.deleted.empty()) info.deleted = std::string(line.substr(13));
    }
    if (info.original.is_absolute()) out.push_back(std::move(info));
  }
  // Newest first; the dates are ISO 8601 local times, which sort as text.
  std::sort(out.begin(), out.end(), [](const TrashInfo& a, const TrashInfo& b) { return a.deleted > b.deleted; });
  return out;
}

}  // namespace

base::Result<std::vector<proto::Trashed>> read_files_trash(const FilesPane& pane) {
  fs::path root = canonical_root(root_of(pane));
  std::vector<proto::Trashed> items;
  for (const auto& info : read_trash_infos()) {
    // The Trash is shared by the whole user account, so entries from outside this root are passed
    // over.
    auto below = files::strip_root_prefix(info.original, root);
    if (!below || below->empty()) continue;
    std::error_code ec;
    auto status = fs::symlink_status(trash_folder() / "files" / info.name, ec);
    // An info file whose entry has left files/ offers nothing to restore, so it is not shown.
    if (ec || status.type() == fs::file_type::not_found) continue;
    items.push_back(proto::Trashed{base::valid_utf8(below->generic_string()), info.deleted,
                                   status.type() == fs::file_type::directory});
  }
  return items;
}

// Brings back what was last deleted from exactly this path: the infos are sorted newest first, so
// the first match is the latest. Missing folders on the way are made again, and if something new
// has taken the old name, the rename refuses and the entry stays in the Trash.
base::Result<void> restore_files_entry(const FilesPane& pane, std::string_view path) {
  fs::path root = canonical_root(root_of(pane));
  std::string relative = OLVA_TRY(relative_entry_path(path));
  OLVA_TRY(check_open(pane));
  fs::path original = root / relative;
  const auto infos = read_trash_infos();
  auto found = std::find_if(infos.begin(), infos.end(), [&](const TrashInfo& i) { return i.original == original; });
  if (found == infos.end()) return refuse("The Trash holds nothing deleted from " + relative, ErrorKind::not_found);
  // The folders it was in come back as real folders inside the root; a link on the way is refused.
  fs::path folder = root;
  std::string parent = relative.rfind('/') == std::string::npos ? std::string() : relative.substr(0, relative.rfind('/'));
  // Goes down one level at a time, because creating the whole path at once would follow a link in
  // the middle. An empty parent gives no steps.
  for (const auto& part : fs::path(parent)) {
    folder /= part;
    std::error_code ec;
    auto status = fs::symlink_status(folder, ec);
    if (status.type() == fs::file_type::not_found) {
      if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return base::fail(base::errno_kind(errno), "Could not restore " + relative + ": " + std::generic_category().message(errno));
      continue;
    }
    if (status.type() != fs::file_type::directory)
      return refuse("Could not restore " + relative + ": " + base::valid_utf8(fs::relative(folder, root).generic_string()) +
                    " is not a folder.");
  }
  // The info file is removed only after this move has worked, so a failed restore keeps its record
  // and can be tried again.
  if (auto moved = rename_no_replace(trash_folder() / "files" / found->name, original))
    return base::fail(base::errno_kind(moved.value()), "Could not restore " + relative + ": " + moved.message());
  ::unlink((trash_folder() / "info" / (found->name + ".trashinfo")).c_str());
  std::set<std::string> open;
  // Takes the root as the pane holds it, not the canonical one used above, to match the listing's
  // spelling.
  open_ancestors(open, root_of(pane), relative, false);
  return relist_and_publish(pane, std::move(open), [](proto::FilesState&) {});
}

// Suggests entries for a half-typed path. The text is split at its last slash: `src/ma` looks in
// `src/` for names that start with `ma`, ignoring case. Each answer keeps the typed folder part,
// so it can replace the text as a whole, and folders end in a slash.
base::Result<std::vector<std::string>> complete_typed_path(const FilesPane& pane, std::string_view typed) {
  constexpr std::size_t kMostCompletions = 50;
  fs::path root = root_of(pane);
  std::string text(typed);
  for (auto& c : text)
    if (c == '\\') c = '/';
  auto slash = text.rfind('/');
  std::string folder_text = slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
  std::string prefix = slash == std::string::npos ? text : text.substr(slash + 1);
  // Without a slash a lone `~` would be taken for the start of a name in the root; as `~/` it
  // lists the home folder.
  if (text == "~") {
    folder_text = "~/";
    prefix.clear();
  }
  fs::path folder = folder_text.empty() ? root : OLVA_TRY(resolve_typed_path(root, folder_text));
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return refuse("could not open " + (folder_text.empty() ? std::string(".") : folder_text) + ": " + ec.message());
  auto lower = [](std::string v) {
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v;
  };
  std::string wanted = lower(prefix);
  std::vector<std::pair<std::string, bool>> names;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Hidden names are offered only once the typed name itself starts with a dot. Names that are
    // not UTF-8 are left out.
    if (!base::is_valid_utf8(name) || (name.starts_with('.') && !prefix.starts_with('.'))) continue;
    if (!lower(name).starts_with(wanted)) continue;
    std::error_code kind;
    names.emplace_back(name, it->is_directory(kind));
  }
  // Sorted before the limit is applied, so the 50 that are kept do not depend on the order in
  // which the disk returns names.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& [name, directory] : names) {
    if (out.size() == kMostCompletions) break;
    out.push_back(folder_text + name + (directory ? "/" : ""));
  }
  return out;
}

// Returns the link text for putting an image of the pane into a note. An image whose path can
// stand in a link unchanged is linked where it is. Otherwise its bytes are saved as an attachment
// beside the note, and that copy is linked.
base::Result<std::string> reference_note_image(const FilesPane& pane, std::string_view from, std::string_view path) {
  std::string note = OLVA_TRY(relative_entry_path(from));
  std::string image = OLVA_TRY(relative_entry_path(path));
  fs::path root = root_of(pane);
  fs::path note_at = OLVA_TRY(files::resolve_files_pane_path(root, note));
  std::error_code ec;
  if (!fs::is_regular_file(note_at, ec)) return refuse(note + " is not a file");
  fs::path image_at = OLVA_TRY(files::resolve_files_pane_path(root, image));
  if (!fs::is_regular_file(image_at, ec)) return refuse(image + " is not a file");
  auto preview = OLVA_TRY(files::build_file_preview(image_at, image, root, true));
  if (auto* fetched = std::get_if<proto::file_body::Fetch>(&preview.body);
      fetched && std::holds_alternative<proto::media::Image>(fetched->media)) {
    // Media of the pane are fetched by clients later; the embed needs the picture's bytes now.
    constexpr std::uint64_t kImageLimit = 10 * 1024 * 1024;
    if (preview.size > kImageLimit) return refuse(image + ": larger than the 10 MB preview limit");
    auto bytes = base::read_file(image_at);
    if (!bytes) return refuse("The image could not be read", ErrorKind::io);
    preview.body = files::preview_bytes("", fetched->mime, std::move(*bytes));
  }
  if (auto* unavailable = std::get_if<proto::file_body::Unavailable>(&preview.body))
    return refuse(image + ": " + unavailable->reason);
  auto* picture = std::get_if<proto::file_body::Image>(&preview.body);
  if (!picture) return refuse(image + " is not an image");
  if (files::sanitize_link_name(image) == image) {
    // Referenced where it is, relative to the note's folder.
    std::vector<std::string> note_parts, image_parts;
    for (const auto& part : fs::path(note).parent_path()) note_parts.push_back(part.string());
    for (const auto& part : fs::path(image)) image_parts.push_back(part.string());
    // Leading folders that both paths share are skipped, then each remaining folder of the note
    // adds one `../`. The note `a/b/n.md` and the image `a/img/p.png` share `a`, which gives
    // `../img/p.png`.
    std::size_t common = 0;
    while (common < note_parts.size() && common < image_parts.size() && note_parts[common] == image_parts[common]) ++common;
    std::string target;
    for (std::size_t i = common; i < note_parts.size(); ++i) target += "../";
    for (std::size_t i = common; i < image_parts.size(); ++i) target += image_parts[i] + (i + 1 < image_parts.size() ? "/" : "");
    bool media = picture->mime.size() >= 6 &&
                 (picture->mime.starts_with("image/") || picture->mime.starts_with("audio/") || picture->mime.starts_with("video/"));
    // `![[` shows the file inside the note, while `[[` only links to it.
    return (media ? "![[" : "[[") + target + "]]";
  }
  auto bytes = crypto::base64_decode(picture->data, true);
  if (!bytes) return refuse("The image could not be read");
  fs::path folder = OLVA_TRY(note_attachment_folder(pane, note, preview.name));
  OLVA_TRY(check_open(pane));
  // The temporary file is made in the attachment's own folder, so both are on the same file
  // system. `mkostemp` replaces the six X in place, and `pattern` then holds the real name.
  std::string pattern = (folder / ".tmpXXXXXX").string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return refuse("could not copy " + image + ": " + std::generic_category().message(errno), ErrorKind::io);
  bool written = ::write(fd, bytes->data(), bytes->size()) == static_cast<ssize_t>(bytes->size());
  // Saved at once, because `close` may change `errno` before the message is built.
  int why = errno;
  ::close(fd);
  if (!written) {
    ::unlink(pattern.c_str());
    return refuse("could not copy " + image + ": " + std::generic_category().message(why), ErrorKind::io);
  }
  auto embed = files::save_note_attachment(folder, preview.name, pattern);
  ::unlink(pattern.c_str());  // gone already when it was saved
  if (!embed) return std::unexpected(embed.error());
  OLVA_TRY(relist_and_publish(pane, {}, [](proto::FilesState&) {}));
  return *embed;
}

namespace {

/// The shell a program or extension name means, or none: "ps1" is pwsh and "command" sh.
std::optional<std::string> canonical_shell_name(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kShells = {"sh",   "nu",   "zsh",  "ksh",  "csh",
                                                               "bash", "fish", "dash", "tcsh", "pwsh"};
  // A name from the table comes back unchanged and the two aliases do not, which
  // `prepare_script_run` uses to tell them apart.
  for (auto shell : kShells)
    if (name == shell) return std::string(shell);
  if (name == "ps1") return "pwsh";
  if (name == "command") return "sh";
  return std::nullopt;
}

std::optional<std::string> script_shell_from_extension(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  auto dot = name.rfind('.');
  // `run.sh` has the extension `sh`. `.bashrc`, with its only dot in front, and `run.`, with
  // nothing behind the dot, have none.
  if (name == ".." || dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  std::string extension(name.substr(dot + 1));
  for (auto& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return canonical_shell_name(extension);
}

/// A word for `sh`, always between single quotes.
std::string single_quoted(std::string_view word) {
  std::string out = "'";
  // A single quote cannot be written between single quotes, so it closes them, adds an escaped
  // quote and opens them again: `it's` becomes `'it'\''s'`.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string file_name_of(std::string_view word) {
  auto slash = word.rfind('/');
  return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

}  // namespace

// Builds the command that runs a previewed script, or returns none. The preview must be text
// without null characters from a file below an absolute root. A `#!` line decides the shell if
// there is one, otherwise the extension does; a `#!` line naming an unknown program gives none,
// even when the file ends in `.sh`.
std::optional<ScriptRun> prepare_script_run(std::string_view root, const proto::FilePreview& preview) {
  auto* body = std::get_if<proto::file_body::Text>(&preview.body);
  if (preview.external_target || !body) return std::nullopt;
  if (root.empty() || root.front() != '/') return std::nullopt;
  if (body->text.find('\0') != std::string::npos) return std::nullopt;
  auto relative = relative_entry_path(preview.path);
  if (!relative) {
    // The preview names its file as an absolute path below the root.
    auto below = files::strip_root_prefix(fs::path(preview.path), fs::path(root));
    if (!below || below->empty()) return std::nullopt;
    relative = relative_entry_path(below->generic_string());
    if (!relative) return std::nullopt;
  }
  fs::path script = (fs::path(root) / *relative).lexically_normal();
  std::string first_line = body->text.substr(0, body->text.find('\n'));
  if (first_line.ends_with('\r')) first_line.pop_back();
  std::vector<std::string> words;
  if (first_line.size() >= 2 && first_line.starts_with("#!")) {
    // `#!/usr/bin/env -S bash -e` splits into four words, and the steps below leave `bash` and
    // `-e`. For `/w/run.sh` the finished command is `'bash' '-e' '/w/run.sh'`.
    auto split = core::acp::split_shell_words(base::trim_ascii_space(std::string_view(first_line).substr(2)));
    if (!split || split->empty()) return std::nullopt;
    words = std::move(*split);
    if (file_name_of(words.front()) == "env") {
      words.erase(words.begin());
      if (words.empty()) return std::nullopt;
      if (words.front() == "-S" || words.front() == "--split-string") words.erase(words.begin());
      if (words.empty()) return std::nullopt;
    }
    std::string program = file_name_of(words.front());
    // Accepts a program only if its name is already canonical, so the aliases `ps1` and `command`
    // work as extensions but not here.
    if (!base::is_valid_utf8(program) || canonical_shell_name(program) != program) return std::nullopt;
  } else {
    auto shell = script_shell_from_extension(*relative);
    if (!shell) return std::nullopt;
    words.push_back(*shell);
  }
  // PowerShell takes the path of a script after `-File`, so this must come directly before the
  // path.
  if (file_name_of(words.front()) == "pwsh") words.push_back("-File");
  words.push_back(script.string());
  std::string command;
  for (const auto& word : words) command += (command.empty() ? "" : " ") + single_quoted(word);
  return ScriptRun{std::string(root), *relative, script.parent_path().string(), std::move(command), body->text};
}

// Builds the run from the file as it is now and compares its text with `shown`, the text that was
// confirmed. Any difference is refused as busy, so no command is returned for contents nobody has
// looked at.
base::Result<ScriptRun> check_run_file(const FilesPane& pane, std::string_view path, std::string_view shown) {
  fs::path root = root_of(pane);
  fs::path file = OLVA_TRY(files::resolve_files_pane_path(root, path));
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return refuse("This file is not a supported shell script");
  std::string relative = OLVA_TRY(relative_entry_path(path));
  auto preview = OLVA_TRY(files::build_file_preview(file, relative, root, true));
  auto run = prepare_script_run(root.string(), preview);
  if (!run) return refuse("This file is not a supported shell script");
  if (run->text != shown) return refuse("The script changed. Review the current file and confirm Run again.", ErrorKind::busy);
  return std::move(*run);
}

base::Result<ShareSubject> resolve_shared_file(const FilesPane& pane, const std::optional<std::string>& path) {
  if (!path) return refuse("Choose a file to share");
  fs::path file = OLVA_TRY(files::resolve_files_pane_path(root_of(pane), *path));
  return file_share_subject(file);
}

namespace {

/// The pane's state listed again with exactly `open` expanded (absolute paths), then published.
base::Result<void> publish_with_open(const FilesPane& pane, const std::set<std::string>& open,
                                     std::optional<std::string> notice = std::nullopt) {
  proto::FilesState next = copy_pane_shared_state(*pane.state);
  next.entries = OLVA_TRY(list_with(pane, next, open));
  // Without a notice this clears an earlier error, as a successful `relist_and_publish` does.
  next.error = std::move(notice);
  publish_shared_state(*pane.state, [&](proto::FilesState& s) { s = next; });
  return {};
}

/// How long opening every folder may take before the listing stops where it got to.
constexpr auto kExpandAllBudget = std::chrono::seconds(2);
constexpr std::string_view kExpandAllNotice =
    "Not every folder could be opened in time. Finished folders stay expanded. Open remaining folders individually, "
    "or browse a smaller folder and expand there.";

}  // namespace

// Accepts both spellings of an entry: with root `/w`, `/w/a/b` and `a/b` both give `a/b`. An
// absolute path that is the root itself or lies outside it is refused.
base::Result<std::string> files_view_path(const fs::path& root, std::string_view text) {
  if (!text.empty() && text.front() == '/') {
    auto below = files::strip_root_prefix(fs::path(text), root);
    if (!below || below->empty()) return refuse(std::string(files::kNotInsidePane));
    return relative_entry_path(below->generic_string());
  }
  return relative_entry_path(text);
}

base::Result<void> toggle_files_folder(const FilesPane& pane, std::string_view path) {
  OLVA_TRY(check_open(pane));
  fs::path root = root_of(pane);
  std::string relative = OLVA_TRY(files_view_path(root, path));
  std::set<std::string> open = open_folders(copy_pane_shared_state(*pane.state));
  std::string folder = (root / relative).string();
  // `erase` returns how many elements it removed: 1 means the folder was open and is now closed, 0
  // means it was closed and gets opened.
  if (!open.erase(folder)) open.insert(folder);
  return publish_with_open(pane, open);
}

// Opens the tree level by level: each round lists it, adds every folder found and lists again
// until nothing new turns up. For nested folders `a/b/c` the first round finds `a`, the second
// `a/b`, the third `a/b/c`, and the fourth adds nothing and is returned.
base::Result<FolderWalk> list_every_folder(const FilesPane& pane, const proto::FilesState& base,
                                           std::set<std::string> open) {
  auto deadline = std::chrono::steady_clock::now() + kExpandAllBudget;
  for (;;) {
    auto entries = OLVA_TRY(list_with(pane, base, open));
    std::size_t before = open.size();
    for (const auto& e : entries)
      if (e.kind == proto::FileEntryKind::directory) open.insert(e.path);
    if (open.size() == before) return FolderWalk{std::move(entries), std::nullopt};
    // Tested after a listing, never during one, so a single slow round can go past the two seconds
    // and the caller still gets its result.
    if (std::chrono::steady_clock::now() > deadline || entries.size() >= kFilesListingLimit)
      // What was reached stays open; the folders found last are left closed.
      return FolderWalk{std::move(entries), std::string(kExpandAllNotice)};
  }
}

base::Result<std::vector<proto::FileEntry>> list_files_with_open(const FilesPane& pane, const proto::FilesState& state,
                                                                 const std::set<std::string>& open) {
  return list_with(pane, state, open);
}

base::Result<void> set_all_folders_expanded(const FilesPane& pane, bool expanded) {
  OLVA_TRY(check_open(pane));
  if (!expanded) return publish_with_open(pane, {});
  proto::FilesState base = copy_pane_shared_state(*pane.state);
  auto walk = OLVA_TRY(list_every_folder(pane, base, open_folders(base)));
  // Writes these two fields only, so a selection or another setting that changed during the walk
  // is kept.
  publish_shared_state(*pane.state, [&](proto::FilesState& s) {
    s.entries = std::move(walk.entries);
    s.error = std::move(walk.notice);
  });
  return {};
}

base::Result<void> reveal_files_entry(const FilesPane& pane, std::string_view path) {
  OLVA_TRY(check_open(pane));
  fs::path root = root_of(pane);
  std::string relative = OLVA_TRY(files_view_path(root, path));
  std::set<std::string> open = open_folders(copy_pane_shared_state(*pane.state));
  std::error_code ec;
  // A folder is opened itself, while for a file only the folders above it are. A link to a folder
  // counts as a file here, since the link is not followed.
  open_ancestors(open, root, relative, fs::is_directory(fs::symlink_status(root / relative, ec)));
  return publish_with_open(pane, open);
}

base::Result<proto::FilesState> browse_files_listing(const FilesPane& pane, const std::vector<std::string>& expanded) {
  fs::path root = root_of(pane);
  std::set<std::string> open;
  // One path that is refused fails the whole request before anything is listed.
  for (const auto& text : expanded) open.insert((root / OLVA_TRY(files_view_path(root, text))).string());
  // Another view of the same tree: the pane's own view is left as it is (a closed pane too).
  proto::FilesState state = copy_pane_shared_state(*pane.state);
  state.entries = OLVA_TRY(list_with(pane, state, open));
  return state;
}

}  // namespace olva::core::pane
