#pragma once
// Each connection's own view of a files pane (`ClientFilesView`): the folders it has open, the
// file it previews and the state it was last sent. Its view commands, its previews and the
// refresh of a watching connection change only that view and answer only that connection; the
// pane's own view and selection stay as the files commands left them.
//
// Lock order, always: the view's lock, then the pane's commands lock.

#include <memory>
#include <optional>
#include <string>

#include "core/pane/channel/serve.h"
#include "core/pane/protocol/request.h"
#include "core/pane/protocol/response.h"
#include "core/pane/server/files_pane.h"

namespace olva::core::pane {

/// A new connection's view: aligned with the pane's place and previewing what the pane shows.
std::shared_ptr<ClientFilesView> new_client_files_view(const FilesPane& pane);

/// What a root-relative path is on disk now; none without a path, outside the root or unreadable.
std::optional<FileIdentity> file_identity_of(const FilesPane& pane, const std::optional<std::string>& path);

/// The pane's current state with the preview of `path` (root-relative, or absolute below the root)
/// as its selection, none without a path; `load` reads it whole. Publishes nothing.
base::Result<protocol::FilesState> set_files_preview(const FilesPane& pane, const std::optional<std::string>& path,
                                                     bool load);

/// Lists the root for the view's open folders (with `open_all`, every folder, recorded as open in
/// the view afterwards) into `state`; a failed listing leaves the entries and sets the error.
void refresh_files_view(const FilesPane& pane, ClientFilesView& view, protocol::FilesState& state, bool open_all);

/// One view command of a watching connection (`browse_files`, `toggle_directory`,
/// `set_all_directories_expanded`, `reveal_file`) on its own view; queues `files` with the state
/// it made (after `error` when revealing failed). Blocking.
void apply_files_view_command(ClientFilesView& view, const FilesPane& pane, const protocol::Request& request,
                              Outgoing out);

/// A preview for one connection: `files` with the state it previews, `file_link`, or `error`.
/// Blocking; takes the view's lock, then the commands lock.
protocol::Response preview_in_client_view(PreviewAsk order, ClientFilesView& view, const FilesPane& pane);

/// One refresh of a watching connection's view: a quick re-listing when only the folders can have
/// changed, else the whole state; sent only when it differs from what the connection has (always
/// when `forced`). Gives true when the watch must end (the pane closed, the client gone). Blocking.
bool refresh_client_files_view(ClientFilesView& view, const FilesPane& pane, Outgoing& out, bool forced, bool changed);

}  // namespace olva::core::pane
