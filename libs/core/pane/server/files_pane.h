#pragma once
// The files pane's handler: its first step serves the requests that change one connection's view
// of the tree; every other request goes on to the files pane's own handlers.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/pane/channel/pane_shared.h"
#include "core/pane/channel/serve.h"
#include "core/pane/protocol/files_records.h"
#include "core/pane/protocol/request.h"
#include "core/pane/tasks/files_refresh_step.h"
#include "core/pane/tasks/ticker.h"
#include "core/pane/tasks/user_service.h"

namespace olva::core::pane {

/// A file as it is on disk: replacing or removing it changes this, writing into it does not.
struct FileIdentity {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
  bool operator==(const FileIdentity&) const = default;
};

/// One connection's own view of a files pane, under its own lock: what it has open, what it
/// previews, and what it was last sent. Paths are root-relative.
struct ClientFilesView {
  std::mutex mutex;
  /// The pane's place (its `location`) this view was last aligned with.
  std::uint64_t location = 0;
  /// The folders this connection has expanded.
  std::set<std::string> expanded;
  std::optional<protocol::FilesState> last_sent;
  /// The file this connection previews, and the selection whose folders were last opened.
  std::optional<std::string> selected_path;
  std::optional<std::string> revealed_path;
  /// What the last listing with every folder opened left to say, shown until the next command.
  std::optional<std::string> expand_notice;
  std::optional<FileIdentity> selected_identity;
};

using FilesShared = PaneShared<protocol::FilesState>;

/// Applies one tree request (`browse_files`, `toggle_directory`, `set_all_directories_expanded`,
/// `reveal_file`) to a connection's files view; runs on a blocking thread and may queue answers.
using FilesTreeJob =
    std::function<void(protocol::Request, const std::shared_ptr<FilesShared>&, ClientFilesView&, Outgoing)>;

/// Checks one co-editor's cursor: an id of 1 to 64 bytes, a name of at most 100 bytes without
/// control characters, a person id of at most 128 bytes, positions of at most 128 bytes each.
bool editor_cursor_valid(const protocol::Cursor& cursor);

/// True for the requests that change a connection's view of the tree.
bool is_files_tree_request(const protocol::Request& request);

/// Serves a tree request (bare, or inside a `files_at` for the pane's current root) by running
/// `job` on a blocking thread, then answers `ok`; a `files_at` for another root is answered `ok`
/// and does nothing. Gives every other request back unchanged; none when it was handled.
base::async::Task<std::optional<protocol::Request>> serve_files_tree_request(protocol::Request request,
                                                                            std::shared_ptr<FilesShared> pane,
                                                                            std::shared_ptr<ClientFilesView> view,
                                                                            Outgoing out, FilesTreeJob job);

/// The entries an `encrypt_entry` job works on now: a second job for one of them waits for none
/// and is refused, so two never change one file side by side.
struct FilesJobs {
  std::mutex mutex;
  std::set<std::string> encrypting;
};

/// A script of the pane checked to run: its shell's words and the script quoted for `sh`.
struct ScriptRun {
  std::string root;
  std::string path;
  std::string folder;
  std::string command;
  std::string text;
};
/// The answer to a script run where no terminal session can take it.
inline constexpr const char* kNoScriptSession =
    "Scripts run in a terminal of the workspace, and this files pane has no terminal session to start one in";
/// Starts a checked script in a new terminal of the workspace; done once the terminal's pane is
/// open. The pane server gives the one of this computer's terminal session.
using ScriptRunner = std::function<base::async::Task<base::Result<void>>(ScriptRun)>;

/// Runs one notes action on the pane's notes folder (blocking): the request's root text, which it
/// checks against the folder it shows, and the action. The notes code gives it.
using NotesRunner = std::function<base::Result<protocol::NotesResult>(const std::string& root, protocol::NotesAction)>;

/// A files pane as its handler sees it.
struct FilesPane {
  std::shared_ptr<FilesShared> state;
  /// The tree step's job; none leaves the views as they are (the step still answers).
  FilesTreeJob tree_job;
  /// The files pane's further handlers, for what the tree step gives back. Without them the pane
  /// describes itself, streams its state, closes, and refuses the rest with a clear text.
  std::shared_ptr<PaneRequestHandler> files_handlers;
  /// The lock the pane's commands take; a refresh of the listing takes it too.
  std::shared_ptr<std::mutex> commands_lock = std::make_shared<std::mutex>();
  /// How a watching connection's refresher lists the folder; none: `list_files_folder`.
  FilesLister lister;
  /// The clock a watching connection's refresher ticks by; empty: the steady clock.
  TickClock refresh_clock;
  /// Set once a files command failed abruptly while holding the commands lock: later commands
  /// are refused rather than run on half-changed state.
  std::shared_ptr<std::atomic<bool>> commands_broken = std::make_shared<std::atomic<bool>>(false);
  /// The command layer's hand-over flag, set by a `repoint` that closes the pane; none: nobody waits.
  std::atomic<bool>* handed_over = nullptr;
  std::shared_ptr<FilesJobs> jobs = std::make_shared<FilesJobs>();
  /// Runs `notes` actions as jobs of their own; none: they are refused with a clear text.
  NotesRunner notes;
  /// Starts `run_file` scripts; none: a run is refused with a clear text.
  ScriptRunner run_script;
  /// Starts the share host when a file is served; none means this computer's user services.
  UserServiceManager* services = nullptr;
};

/// The files kind's handler: the tree step, then the further handlers.
class FilesPaneHandler : public PaneRequestHandler {
 public:
  explicit FilesPaneHandler(FilesPane pane) : pane_(std::move(pane)) {}
  std::unique_ptr<ConnectionState> open_connection() override;
  base::async::Task<Handled> serve(protocol::Request request, PaneConnection& connection) override;
  base::async::Task<protocol::Response> preview_file(PreviewAsk ask, PaneConnection& connection) override;
  /// The tree step on the connection's own view.
  base::async::Task<std::optional<protocol::Request>> filter_watched_files_request(
      protocol::Request request, PaneConnection& connection) override;
  void start_background(base::async::TaskSet& tasks) override { background_.store(&tasks); }

 private:
  base::async::Task<Handled> serve_plain(protocol::Request request, PaneConnection& connection);
  /// The commands that answer later from a task of their own (git state, search, archives, encryption).
  /// Gives none when it started one, else the failure; the request is left alone when it is not such a command.
  std::optional<Handled> start_files_task(protocol::Request& request, PaneConnection& connection);
  /// Starts a task in the server's set; false without a serving server.
  bool spawn_background(base::async::Task<void> task);
  FilesPane pane_;
  /// The serving server's task set: the tasks that answer later end with the server, not the request.
  std::atomic<base::async::TaskSet*> background_{nullptr};
};

}  // namespace olva::core::pane
