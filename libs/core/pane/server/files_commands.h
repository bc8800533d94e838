#pragma once
// The files pane's commands: what its clients ask of the pane's folder (copying, placing uploads,
// navigating to a typed path, selections, note embeds). Each runs blocking, under the pane's
// commands lock, with every path a client sends resolved under the pane's root.

#include <filesystem>
#include <optional>
#include <set>
#include <vector>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/pane/channel/connection_requests.h"
#include "core/pane/protocol/request.h"
#include "core/pane/protocol/response.h"
#include "core/pane/server/files_pane.h"
#include "core/pane/tasks/share_host.h"

namespace olva::core::pane {

/// Copies the entry `from` to the new path `to`, both root-relative; never replaces.
base::Result<void> copy_files_entry(const FilesPane& pane, std::string_view from, std::string_view to);

/// A typed path as a path: "~" is the home folder; a relative text is taken from `root`.
base::Result<std::filesystem::path> resolve_typed_path(const std::filesystem::path& root, std::string_view typed);

/// The root a file outside the pane's root is shown from (a note's nearest folder holding a
/// ".obsidian" folder, else the file's folder) and the file's path relative to it.
struct RootForFile {
  std::filesystem::path root;
  std::string selection;
};
base::Result<RootForFile> choose_root_for_file(const std::filesystem::path& file);

/// Goes to a typed folder (the new root) or file (selected; from its folder when it lies outside).
base::Result<void> navigate_files_to(const FilesPane& pane, std::string_view typed);

/// Selects an entry (its preview becomes the pane's selection), or clears the selection.
base::Result<void> select_files_entry(const FilesPane& pane, std::string_view path);
base::Result<void> clear_files_selection(const FilesPane& pane);
base::Result<void> set_show_hidden_files(const FilesPane& pane, bool show);
/// The pane's own view of its tree (every client sees it): a folder opened or closed, every
/// folder opened (within a time budget; what is left says so in the state's error) or closed, an
/// entry revealed (the folders that lead to it opened). Paths are root-relative, or absolute below
/// the root as listings write them.
base::Result<void> toggle_files_folder(const FilesPane& pane, std::string_view path);
base::Result<void> set_all_folders_expanded(const FilesPane& pane, bool expanded);
base::Result<void> reveal_files_entry(const FilesPane& pane, std::string_view path);
/// The pane's state listed with exactly these folders open; the pane's own view does not change.
base::Result<protocol::FilesState> browse_files_listing(const FilesPane& pane, const std::vector<std::string>& expanded);

/// A path of the pane's tree as a client sends it (root-relative, or absolute below `root` as
/// listings write entries) in its root-relative form.
base::Result<std::string> files_view_path(const std::filesystem::path& root, std::string_view text);
/// The listing of `state`'s root with exactly the folders `open` (absolute paths) expanded.
base::Result<std::vector<protocol::FileEntry>> list_files_with_open(const FilesPane& pane, const protocol::FilesState& state,
                                                                    const std::set<std::string>& open);
/// The listing with every folder opened, from `open` on, within a time budget; a walk that ran out
/// of it says so in its notice, and the folders it finished stay open.
struct FolderWalk {
  std::vector<protocol::FileEntry> entries;
  std::optional<std::string> notice;
};
base::Result<FolderWalk> list_every_folder(const FilesPane& pane, const protocol::FilesState& base,
                                           std::set<std::string> open);

/// Lists the root again and publishes it.
base::Result<void> refresh_files_state(const FilesPane& pane);

/// The root-relative entry an embed of the note `from` means.
base::Result<std::string> resolve_embed_request(const FilesPane& pane, std::string_view from, std::string_view src);
/// The preview of what the embed means, cut to the named heading for a note.
base::Result<protocol::FilePreview> read_file_embed_request(const FilesPane& pane, std::string_view from,
                                                            std::string_view src);

/// Where an announced upload goes: a folder of the tree (`import_file`), or beside a note (`place_file`).
base::Result<std::filesystem::path> import_destination_folder(const FilesPane& pane, std::string_view directory,
                                                              std::string_view name);
base::Result<std::filesystem::path> note_attachment_folder(const FilesPane& pane, std::string_view from,
                                                           std::string_view name);
/// Moves a finished upload into its folder under a free name; the staging folder goes either way.
base::Result<void> place_import_upload(const FilesPane& pane, const std::filesystem::path& folder,
                                       UploadSession::Finished upload);
/// As place_import_upload for a note's attachment; gives the text that embeds it.
base::Result<std::string> place_note_attachment(const FilesPane& pane, const std::filesystem::path& folder,
                                                UploadSession::Finished upload);

/// Creates a file (empty) or a folder at a root-relative path where nothing is.
base::Result<void> new_files_entry(const FilesPane& pane, std::string_view path, protocol::EntryKind kind);
/// Renames an entry (the link itself, for a link) to a new name beside it, or to a root-relative path.
base::Result<void> rename_files_entry(const FilesPane& pane, std::string_view from, std::string_view to);
/// Writes a text file, only while it still holds `original`.
base::Result<void> write_files_entry(const FilesPane& pane, std::string_view path, std::string_view original,
                                     std::string_view text);
/// Removes an entry (the link itself, for a link): to the Trash, or for good.
base::Result<void> delete_files_entry(const FilesPane& pane, std::string_view path, bool permanent);
/// The bytes of a file of the pane, as text.
base::Result<std::string> read_encrypted_request(const FilesPane& pane, std::string_view path);

/// One chunk (at most 256 KiB) of a file for download, from `offset`; the revision of the first
/// chunk must come back with every later one, and a file that changed in between is refused.
base::Result<protocol::response::FileDownloadChunk> read_file_download_chunk(const FilesPane& pane, std::string_view path,
                                                                           std::uint64_t offset,
                                                                           const std::optional<std::string>& revision);

/// A prepared archive job: what to read, what to write and how.
struct ArchiveJob {
  std::filesystem::path source;
  std::filesystem::path destination;
  protocol::ArchiveOperation operation = protocol::ArchiveOperation::tar_gz;
};
base::Result<ArchiveJob> prepare_archive_job(const FilesPane& pane, std::string_view path,
                                             std::string_view destination, protocol::ArchiveOperation operation);
/// Runs the archive job with the real `tar`, within a time limit; a failed run leaves nothing.
base::async::Task<base::Result<void>> run_archive_job(ArchiveJob job);

/// Encrypts a file of the pane for the sealing's recipient: its encrypted form comes beside it
/// under a random ".age" name, naming `who`, `org` and `keyring`; the plain file goes last.
base::Result<void> encrypt_files_entry(const FilesPane& pane, std::string_view path, const protocol::Sealing& sealing);
/// Writes a file the client decrypted beside its encrypted file (never replacing anything), then
/// removes the encrypted file.
base::Result<void> decrypt_files_entry(const FilesPane& pane, std::string_view path, const protocol::Restored& file);

/// What the Trash holds from below the pane's root, newest first, with root-relative paths.
base::Result<std::vector<protocol::Trashed>> read_files_trash(const FilesPane& pane);
/// Moves the newest Trash entry deleted from `path` back there, never replacing anything.
base::Result<void> restore_files_entry(const FilesPane& pane, std::string_view path);

/// The entries a typed path may go on to ("not" + "es/" for "no"), as the text typed so far
/// followed by each name; folders end with '/'.
base::Result<std::vector<std::string>> complete_typed_path(const FilesPane& pane, std::string_view typed);

/// The text that embeds the image `path` in the note `from`: a link relative to the note where
/// the path can stand in one, else a copy beside the note under a link-safe name.
base::Result<std::string> reference_note_image(const FilesPane& pane, std::string_view from, std::string_view path);

/// The run of the script `path` whose text is still `shown`: "This file is not a supported shell
/// script", "The script changed. Review the current file and confirm Run again."
base::Result<ScriptRun> check_run_file(const FilesPane& pane, std::string_view path, std::string_view shown);
/// The run as prepared from a file's preview, or none when it is no script a known shell runs.
std::optional<ScriptRun> prepare_script_run(std::string_view root, const protocol::FilePreview& preview);

/// The subject of a file of the pane for sharing: "Choose a file to share" without a path.
base::Result<ShareSubject> resolve_shared_file(const FilesPane& pane, const std::optional<std::string>& path);

}  // namespace olva::core::pane
