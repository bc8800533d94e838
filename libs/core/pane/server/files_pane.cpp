#include "core/pane/server/files_pane.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log/log.h"
#include "base/text.h"
#include "core/pane/channel/reconnect.h"
#include "core/files/file_preview.h"
#include "core/pane/protocol/response.h"
#include "core/pane/protocol/routing.h"
#include "core/files/entry_paths.h"
#include "core/files/files_git.h"
#include "core/pane/server/client_files_view.h"
#include "core/pane/server/files_commands.h"
#include "core/pane/server/state_changes.h"
#include "core/pane/server/state_stream.h"
#include "core/pane/tasks/files_refresher.h"

namespace olva::core::pane {

namespace fs = std::filesystem;
namespace r = protocol::request;
using base::async::Task;

namespace {

constexpr std::string_view kLogTarget = "olva_core::pane";

/// Where the next finished upload of a connection goes, once `import_file` or `place_file`
/// announced it; none: into the pane's root under a free name.
struct Announcement {
  bool note_attachment = false;
  fs::path folder;
};
struct AnnouncedUpload {
  std::mutex mutex;
  std::optional<Announcement> next;
};

/// The files view of one connection, kept for the connection's whole life.
struct FilesConnection : ConnectionState {
  std::shared_ptr<ClientFilesView> view = std::make_shared<ClientFilesView>();
  /// What this connection's files refresher remembers between its refreshes.
  std::shared_ptr<FilesRefreshState> refresh = std::make_shared<FilesRefreshState>();
  /// The upload in progress on this connection, for a file to put into the pane's folder.
  std::shared_ptr<UploadSession> upload = std::make_shared<UploadSession>();
  std::shared_ptr<AnnouncedUpload> announced = std::make_shared<AnnouncedUpload>();
};

/// One upload step of a files pane: `ok` for the steps before the end; at the end the upload is
/// placed as `place_file` or `import_file` announced it. Blocking.
base::Result<protocol::Response> upload_into_folder(std::shared_ptr<UploadSession> session,
                                                    std::shared_ptr<AnnouncedUpload> announced, FilesPane pane,
                                                    protocol::Transfer transfer) {
  if (std::holds_alternative<protocol::transfer::Begin>(transfer)) {
    // A client's own start is a conversation's upload: it replaces what place_file or import_file began.
    std::lock_guard lock(announced->mutex);
    announced->next.reset();
  }
  auto finished = OLVA_TRY(session->step(transfer));
  if (!finished) return protocol::Response{protocol::response::Ok{}};
  std::optional<Announcement> where;
  {
    std::lock_guard lock(announced->mutex);
    where = std::exchange(announced->next, std::nullopt);
  }
  if (where) {
    std::lock_guard commands(*pane.commands_lock);
    if (where->note_attachment) {
      auto embed = OLVA_TRY(place_note_attachment(pane, where->folder, std::move(*finished)));
      return protocol::Response{protocol::response::FilePlaced{std::move(embed)}};
    }
    OLVA_TRY(place_import_upload(pane, where->folder, std::move(*finished)));
    return protocol::Response{protocol::response::Ok{}};
  }
  // Begun without `place_file` or `import_file`: an upload meant for a conversation. Its staging
  // folder goes with it.
  std::error_code cleanup;
  fs::remove_all(finished->folder, cleanup);
  return base::fail(base::ErrorKind::invalid_input, "Only a conversation takes attachments");
}

/// `sync_file` as far as this build takes it: the checks that need no shared document.
Handled check_sync_file(const r::SyncFile& sync) {
  if (sync.path.ends_with(".olva-crdt"))
    return base::fail(base::ErrorKind::invalid_input, "Editor history cannot itself be live edited");
  if (sync.cursor && !editor_cursor_valid(*sync.cursor)) return base::fail(base::ErrorKind::invalid_input, "Invalid editor cursor");
  return base::fail(base::ErrorKind::unavailable, "Live editing of files is not available in this build");
}

constexpr std::string_view kCommandsUnavailable = "Files commands are unavailable";

protocol::Response files_answer(const protocol::FilesState& state) { return protocol::response::Files{state}; }

/// Runs `command` under the pane's commands lock. A command that fails abruptly marks the lock
/// broken, and every later command is refused with the lock's text.
template <class F>
auto under_commands_lock(const FilesPane& pane, F command) -> decltype(command()) {
  std::lock_guard lock(*pane.commands_lock);
  if (pane.commands_broken->load()) return base::fail(base::ErrorKind::unavailable, std::string(kCommandsUnavailable));
  try {
    return command();
  } catch (const std::exception& e) {
    pane.commands_broken->store(true);
    OLVA_WARN(kLogTarget, "a files command failed", {"error", std::string(e.what())});
    return base::fail(base::ErrorKind::unavailable, std::string(kCommandsUnavailable));
  }
}

using Answer = base::Result<std::optional<protocol::Response>>;

protocol::Response ok() { return protocol::response::Ok{}; }

/// The files commands that run blocking and answer at once; none for any other request.
Answer run_files_command(FilesPane pane, protocol::Request& request, std::shared_ptr<UploadSession> session,
                         std::shared_ptr<AnnouncedUpload> announced) {
  return under_commands_lock(pane, [&]() -> Answer {
    if (auto* copy = std::get_if<r::CopyEntry>(&request)) {
      OLVA_TRY(copy_files_entry(pane, copy->from, copy->to));
      return ok();
    }
    if (auto* navigate = std::get_if<r::NavigateFiles>(&request)) {
      OLVA_TRY(navigate_files_to(pane, navigate->path));
      return ok();
    }
    if (auto* select = std::get_if<r::SelectFile>(&request)) {
      OLVA_TRY(select_files_entry(pane, select->path));
      return ok();
    }
    if (std::holds_alternative<r::ClearFileSelection>(request)) {
      OLVA_TRY(clear_files_selection(pane));
      return ok();
    }
    if (auto* hidden = std::get_if<r::ShowHiddenFiles>(&request)) {
      OLVA_TRY(set_show_hidden_files(pane, hidden->show));
      return ok();
    }
    if (std::holds_alternative<r::Nudge>(request)) {
      // The listing's own outcome does not change the answer.
      (void)refresh_files_state(pane);
      return ok();
    }
    if (auto* create = std::get_if<r::CreateEntry>(&request)) {
      OLVA_TRY(new_files_entry(pane, create->path, create->kind));
      return ok();
    }
    if (auto* rename = std::get_if<r::RenameEntry>(&request)) {
      OLVA_TRY(rename_files_entry(pane, rename->from, rename->to));
      return ok();
    }
    if (auto* write = std::get_if<r::WriteFile>(&request)) {
      OLVA_TRY(write_files_entry(pane, write->path, write->original, write->text));
      return ok();
    }
    if (auto* remove = std::get_if<r::DeleteEntry>(&request)) {
      OLVA_TRY(delete_files_entry(pane, remove->path, remove->permanent));
      return ok();
    }
    if (auto* download = std::get_if<r::ReadFileDownload>(&request)) {
      auto chunk = OLVA_TRY(read_file_download_chunk(pane, download->path, download->offset, download->revision));
      return protocol::Response{std::move(chunk)};
    }
    if (auto* encrypted = std::get_if<r::ReadEncrypted>(&request)) {
      auto text = OLVA_TRY(read_encrypted_request(pane, encrypted->path));
      return protocol::Response{protocol::response::EncryptedFile{std::move(text)}};
    }
    if (auto* embed = std::get_if<r::ResolveEmbed>(&request)) {
      auto path = OLVA_TRY(resolve_embed_request(pane, embed->from, embed->src));
      return protocol::Response{protocol::response::FileLink{std::move(path)}};
    }
    if (auto* embed = std::get_if<r::ReadFileEmbed>(&request)) {
      auto preview = OLVA_TRY(read_file_embed_request(pane, embed->from, embed->src));
      return protocol::Response{protocol::response::ContentPreview{std::move(preview)}};
    }
    if (auto* toggle = std::get_if<r::ToggleDirectory>(&request)) {
      OLVA_TRY(toggle_files_folder(pane, toggle->path));
      return ok();
    }
    if (auto* all = std::get_if<r::SetAllDirectoriesExpanded>(&request)) {
      OLVA_TRY(set_all_folders_expanded(pane, all->expanded));
      return ok();
    }
    if (auto* reveal = std::get_if<r::RevealFile>(&request)) {
      OLVA_TRY(reveal_files_entry(pane, reveal->path));
      return ok();
    }
    if (auto* browse = std::get_if<r::BrowseFiles>(&request)) {
      auto state = OLVA_TRY(browse_files_listing(pane, browse->expanded));
      return protocol::Response{protocol::response::Files{std::move(state)}};
    }
    if (auto* decrypt = std::get_if<r::DecryptEntry>(&request)) {
      OLVA_TRY(decrypt_files_entry(pane, decrypt->path, decrypt->file));
      return ok();
    }
    if (std::holds_alternative<r::ReadTrash>(request)) {
      auto items = OLVA_TRY(read_files_trash(pane));
      return protocol::Response{protocol::response::Trash{std::move(items)}};
    }
    if (auto* restore = std::get_if<r::RestoreEntry>(&request)) {
      OLVA_TRY(restore_files_entry(pane, restore->path));
      return ok();
    }
    if (auto* complete = std::get_if<r::CompleteFilesPath>(&request)) {
      auto paths = OLVA_TRY(complete_typed_path(pane, complete->path));
      return protocol::Response{protocol::response::FileLocations{std::move(paths)}};
    }
    if (auto* reference = std::get_if<r::ReferenceImage>(&request)) {
      auto embed = OLVA_TRY(reference_note_image(pane, reference->from, reference->path));
      return protocol::Response{protocol::response::FilePlaced{std::move(embed)}};
    }
    auto announce = [&](bool note_attachment, fs::path folder, const std::string& name, std::uint64_t size) -> Answer {
      OLVA_TRY(session->step(protocol::Transfer{protocol::transfer::Begin{name, std::nullopt, size}}));
      std::lock_guard lock(announced->mutex);
      announced->next = Announcement{note_attachment, std::move(folder)};
      return ok();
    };
    if (auto* place = std::get_if<r::PlaceFile>(&request)) {
      auto folder = OLVA_TRY(note_attachment_folder(pane, place->from, place->name));
      return announce(true, std::move(folder), place->name, place->size);
    }
    if (auto* import = std::get_if<r::ImportFile>(&request)) {
      auto folder = OLVA_TRY(import_destination_folder(pane, import->directory, import->name));
      return announce(false, std::move(folder), import->name, import->size);
    }
    return std::optional<protocol::Response>{};
  });
}

/// The Git state task: one `files_git` or `error` for the asking connection, when it is ready.
Task<void> files_git_task(fs::path root, std::optional<std::string> path, bool diff_only, Outgoing out) {
  auto git = co_await files::read_files_git(std::move(root), std::move(path), diff_only);
  if (git)
    out.send(protocol::response::FilesGit{std::move(*git)});
  else
    out.send(protocol::response::Error{git.error().message});
}

/// The search task: ends without a word when the asking connection goes first.
Task<void> file_search_task(fs::path root, std::string query, bool show_hidden, bool filenames, Outgoing out,
                            ConnectionGone gone) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (gone.now && gone.now()) co_return;
  if (!gone.wait) {
    auto found = co_await files::search_files_under(std::move(root), std::move(query), show_hidden, filenames);
    if (found) out.send(protocol::response::FileSearch{std::move(*found)});
    else out.send(protocol::response::Error{found.error().message});
    co_return;
  }
  auto raced = co_await (gone.wait() || files::search_files_under(std::move(root), std::move(query), show_hidden, filenames));
  if (raced.index() == 0 || (gone.now && gone.now())) co_return;  // gone: the search was dropped, and stopped
  auto& found = std::get<1>(raced);
  if (found) out.send(protocol::response::FileSearch{std::move(*found)});
  else out.send(protocol::response::Error{found.error().message});
}

/// The archive job: `ok` once the archive is written and the listing published, else `error`.
Task<void> archive_task(ArchiveJob job, FilesPane pane, Outgoing out) {
  auto written = co_await run_archive_job(std::move(job));
  if (!written) {
    out.send(protocol::response::Error{written.error().message});
    co_return;
  }
  auto relist = [](FilesPane pane) { return under_commands_lock(pane, [&] { return refresh_files_state(pane); }); };
  (void)co_await base::async::blocking(relist, std::move(pane));
  out.send(protocol::response::Ok{});
}

Handled no_background() {
  return base::fail(base::ErrorKind::unavailable, "This files pane cannot start background work outside its server");
}

/// Claims `entry` for one encryption job; released when the claim ends.
class EncryptClaim {
 public:
  EncryptClaim(std::shared_ptr<FilesJobs> jobs, std::string entry) : jobs_(std::move(jobs)), entry_(std::move(entry)) {
    std::lock_guard lock(jobs_->mutex);
    held_ = jobs_->encrypting.insert(entry_).second;
  }
  ~EncryptClaim() {
    if (!held_) return;
    std::lock_guard lock(jobs_->mutex);
    jobs_->encrypting.erase(entry_);
  }
  EncryptClaim(const EncryptClaim&) = delete;
  EncryptClaim& operator=(const EncryptClaim&) = delete;
  bool held() const { return held_; }

 private:
  std::shared_ptr<FilesJobs> jobs_;
  std::string entry_;
  bool held_ = false;
};

/// The encryption job: `ok` once the encrypted file is in place and the plain one gone, else
/// `error`. The claim keeps a second job for the same entry from running beside it.
void encrypt_job(FilesPane pane, std::string path, protocol::Sealing sealing, Outgoing out) {
  auto root = pane.state->read([](const protocol::FilesState& s) { return fs::path(s.root); });
  auto relative = files::relative_entry_path(path);
  if (!relative) {
    out.send(protocol::response::Error{relative.error().message});
    return;
  }
  // One claim per file, however the client spelled its path.
  EncryptClaim claim(pane.jobs, (root / *relative).lexically_normal().string());
  if (!claim.held()) {
    out.send(protocol::response::Error{path + " is already being encrypted. Wait for it to finish."});
    return;
  }
  auto done = under_commands_lock(pane, [&] { return encrypt_files_entry(pane, path, sealing); });
  if (!done) out.send(protocol::response::Error{done.error().message});
  else out.send(protocol::response::Ok{});
}

Task<void> encrypt_task(FilesPane pane, std::string path, protocol::Sealing sealing, Outgoing out) {
  co_await base::async::blocking(&encrypt_job, std::move(pane), std::move(path), std::move(sealing), std::move(out));
}

/// The script run task: the checked script in a new terminal of the workspace, through the
/// pane's script runner; `ok` once its pane is open.
Task<void> run_file_task(ScriptRunner runner, ScriptRun run, Outgoing out) {
  if (!runner) {
    out.send(protocol::response::Error{kNoScriptSession});
    co_return;
  }
  auto started = co_await runner(std::move(run));
  if (!started) out.send(protocol::response::Error{started.error().message});
  else out.send(protocol::response::Ok{});
}

/// The notes job: `notes` with the action's result, or `error`, once it has run off the commands lock.
Task<void> notes_task(NotesRunner runner, std::string root, protocol::NotesAction action, Outgoing out) {
  auto result = co_await base::async::blocking(runner, std::move(root), std::move(action));
  if (result) out.send(protocol::response::Notes{std::move(*result)});
  else out.send(protocol::response::Error{result.error().message});
}

/// The file search tool comes from this machine's packages (nothing is downloaded): `ok` when
/// ripgrep answers, else how to get it.
Task<void> install_file_search_task(Outgoing out) {
  base::async::Command rg("rg");
  rg.arg("--version");
  auto ran = co_await files::run_limited(std::move(rg), std::chrono::seconds(10));
  if (ran && ran->status.success()) {
    out.send(protocol::response::Ok{});
    co_return;
  }
  out.send(protocol::response::Error{"File search needs ripgrep, which is not installed on this machine. Install the "
                                     "ripgrep package with the system's package manager."});
}

base::Result<ArchiveJob> prepare_archive(FilesPane pane, r::ArchiveEntry archive) {
  return under_commands_lock(pane, [&] { return prepare_archive_job(pane, archive.path, archive.destination, archive.operation); });
}


}  // namespace

bool is_files_tree_request(const protocol::Request& request) {
  return std::holds_alternative<r::BrowseFiles>(request) || std::holds_alternative<r::ToggleDirectory>(request) ||
         std::holds_alternative<r::SetAllDirectoriesExpanded>(request) ||
         std::holds_alternative<r::RevealFile>(request);
}

Task<std::optional<protocol::Request>> serve_files_tree_request(protocol::Request request,
                                                               std::shared_ptr<FilesShared> pane,
                                                               std::shared_ptr<ClientFilesView> view, Outgoing out,
                                                               FilesTreeJob job) {
  const protocol::Request* working = &request;
  auto* at = std::get_if<r::FilesAt>(&request);
  if (at) {
    if (!at->request) co_return request;
    working = at->request.get();
  }
  if (!is_files_tree_request(*working)) co_return request;
  if (at) {
    bool current = pane->read([&](const protocol::FilesState& s) { return s.root == at->root; });
    if (!current) {
      // Meant for a folder this pane no longer shows.
      out.send(protocol::response::Ok{});
      co_return std::nullopt;
    }
  }
  if (job) {
    // The job gets the working request for its own; nothing here reads it afterwards.
    protocol::Request copy = at ? std::move(*at->request) : std::move(request);
    // Its outcome is not looked at: the client learns it from the pane's state and its view.
    auto run = [](FilesTreeJob& job, protocol::Request& copy, std::shared_ptr<FilesShared>& pane,
                  std::shared_ptr<ClientFilesView>& view, Outgoing& out) {
      try {
        job(std::move(copy), pane, *view, out);
      } catch (const std::exception& e) {
        OLVA_WARN(kLogTarget, "a files tree job failed", {"error", std::string(e.what())});
      } catch (...) {
        OLVA_WARN(kLogTarget, "a files tree job failed");
      }
    };
    co_await base::async::blocking(run, std::move(job), std::move(copy), pane, view, out);
  }
  out.send(protocol::response::Ok{});
  co_return std::nullopt;
}

bool editor_cursor_valid(const protocol::Cursor& c) {
  if (c.id.empty() || c.id.size() > 64 || c.name.size() > 100) return false;
  if (c.person_id && c.person_id->size() > 128) return false;
  if (c.anchor.size() > 128 || c.head.size() > 128) return false;
  // No code point below 32 nor from 127 to 159 (C1 controls are two bytes: C2 80 to C2 9F).
  for (std::size_t i = 0; i < c.name.size(); ++i) {
    auto b = static_cast<unsigned char>(c.name[i]);
    if (b < 32 || b == 127) return false;
    if (b == 0xC2 && i + 1 < c.name.size() && static_cast<unsigned char>(c.name[i + 1]) <= 0x9F) return false;
  }
  return true;
}

Task<protocol::Response> FilesPaneHandler::preview_file(PreviewAsk ask, PaneConnection& connection) {
  auto* files = dynamic_cast<FilesConnection*>(connection.kind_state);
  auto view = files ? files->view : new_client_files_view(pane_);
  auto run = [](std::shared_ptr<ClientFilesView> view, FilesPane pane, PreviewAsk ask) -> protocol::Response {
    try {
      return preview_in_client_view(std::move(ask), *view, pane);
    } catch (const std::exception& e) {
      return protocol::response::Error{std::string("Could not preview file: ") + e.what()};
    }
  };
  co_return co_await base::async::blocking(run, std::move(view), pane_, std::move(ask));
}

Task<std::optional<protocol::Request>> FilesPaneHandler::filter_watched_files_request(protocol::Request request,
                                                                                    PaneConnection& connection) {
  auto* files = dynamic_cast<FilesConnection*>(connection.kind_state);
  std::shared_ptr<ClientFilesView> view = files ? files->view : std::make_shared<ClientFilesView>();
  FilesTreeJob job = pane_.tree_job;
  if (!job) {
    // The connection's own view: the command changes it alone, and answers it alone.
    job = [pane = pane_](protocol::Request request, const std::shared_ptr<FilesShared>&, ClientFilesView& view,
                         Outgoing out) { apply_files_view_command(view, pane, request, std::move(out)); };
  }
  co_return co_await serve_files_tree_request(std::move(request), pane_.state, std::move(view), connection.out,
                                              std::move(job));
}

std::unique_ptr<ConnectionState> FilesPaneHandler::open_connection() {
  auto connection = std::make_unique<FilesConnection>();
  connection->view = new_client_files_view(pane_);
  return connection;
}

Task<Handled> FilesPaneHandler::serve(protocol::Request request, PaneConnection& connection) {
  auto* files = dynamic_cast<FilesConnection*>(connection.kind_state);
  if (auto* at = std::get_if<r::FilesAt>(&request)) {
    // A request made for one folder is carried out only while the pane still shows it.
    std::string root = pane_.state->read([](const protocol::FilesState& s) { return s.root; });
    auto decision = protocol::decide_files_at(*at, root);
    using A = protocol::FilesAtDecision::Action;
    switch (decision.action) {
      case A::refuse: co_return base::fail(base::ErrorKind::invalid_input, std::string(decision.refusal));
      case A::drop:
        // Only a watching connection's own view drops what was meant for another folder; the
        // pane's commands refuse it like any other.
        if (!pane_.tree_job)
          co_return base::fail(base::ErrorKind::invalid_input, "The folder changed. Try again in the current folder.");
        connection.out.send(protocol::response::Ok{});
        co_return Handled{};
      case A::navigate_from_root: {
        // The typed path is read from the folder the client was looking at, not the pane's.
        auto& navigate = std::get<r::NavigateFiles>(*at->request);
        auto typed = resolve_typed_path(at->root, navigate.path);
        if (!typed) co_return std::unexpected(typed.error());
        navigate.path = typed->string();
        protocol::Request inner = std::move(*at->request);
        co_return co_await serve(std::move(inner), connection);
      }
      case A::carry_out:
        if (at->request && std::holds_alternative<r::Watch>(*at->request)) {
          // The pane's own state, as every change publishes it (not this connection's view).
          co_await stream_pane_state<protocol::FilesState>(*pane_.state, connection.out, connection.watch, &files_answer);
          co_return Handled{};
        }
        if (at->request && (!pane_.tree_job || !is_files_tree_request(*at->request))) {
          protocol::Request inner = std::move(*at->request);
          co_return co_await serve(std::move(inner), connection);
        }
        break;
    }
  }
  if (auto* repoint = std::get_if<r::Repoint>(&request)) {
    std::string root = pane_.state->read([](const protocol::FilesState& s) { return s.root; });
    if (auto refusal = protocol::files_repoint_refusal(repoint->folder, root))
      co_return base::fail(base::ErrorKind::invalid_input, std::string(*refusal));
  }
  if (auto* upload = std::get_if<r::UploadAttachment>(&request)) {
    auto session = files ? files->upload : std::make_shared<UploadSession>();
    auto announced = files ? files->announced : std::make_shared<AnnouncedUpload>();
    auto answer = co_await base::async::blocking(&upload_into_folder, session, announced, pane_, upload->transfer);
    if (!answer) co_return std::unexpected(answer.error());
    connection.out.send(std::move(*answer));
    co_return Handled{};
  }
  if (auto* sync = std::get_if<r::SyncFile>(&request)) co_return check_sync_file(*sync);
  std::optional<protocol::Request> rest = std::move(request);
  if (pane_.tree_job) {
    std::shared_ptr<ClientFilesView> view = files ? files->view : std::make_shared<ClientFilesView>();
    rest = co_await serve_files_tree_request(std::move(*rest), pane_.state, std::move(view), connection.out,
                                             pane_.tree_job);
    if (!rest) co_return Handled{};
  }
  if (pane_.files_handlers) co_return co_await pane_.files_handlers->serve(std::move(*rest), connection);
  co_return co_await serve_plain(std::move(*rest), connection);
}

Task<Handled> FilesPaneHandler::serve_plain(protocol::Request request, PaneConnection& connection) {
  if (auto refusal = protocol::handler_refusal(protocol::PaneKind::files, request))
    co_return base::fail(base::ErrorKind::invalid_input, std::string(*refusal));
  // Once a command failed abruptly, nothing of the pane's is trusted: not even describing it.
  if (pane_.commands_broken->load())
    co_return base::fail(base::ErrorKind::unavailable, std::string(kCommandsUnavailable));
  if (std::holds_alternative<r::Describe>(request)) {
    // The files root as it is now: a navigation moves it away from the folder the pane began in.
    auto state = copy_pane_shared_state(*pane_.state);
    protocol::FilesSummary summary{pane_.state->id(), state.root, std::move(state)};
    connection.out.send(protocol::response::FilesAttached{std::move(summary)});
    co_return Handled{};
  }
  if (std::holds_alternative<r::Watch>(request)) {
    // No answer of its own: the refresher's first listing, sent at once, is the answer.
    auto* files = dynamic_cast<FilesConnection*>(connection.kind_state);
    auto refresh = files ? files->refresh : std::make_shared<FilesRefreshState>();
    FilesRefreshTarget target{pane_.state, pane_.commands_lock, pane_.lister, {}};
    // The connection's own view is kept current, not the pane's shared record.
    auto view = files ? files->view : new_client_files_view(pane_);
    FilesRefreshTarget shared{pane_.state, pane_.commands_lock, pane_.lister, {}};
    target.step = [view, pane = pane_, shared, out = connection.out](bool first, bool event) mutable {
      // What changed on disk reaches the pane's own record too (its describe, its state stream).
      if (!first && !event) refresh_shared_files_listing(shared);
      return refresh_client_files_view(*view, pane, out, first, event);
    };
    auto gone = connection_gone_of(connection.out.queue());
    auto refresher = start_files_refresher(std::move(target), std::move(refresh), connection.out, std::move(gone),
                                           kFilesRefreshTick, pane_.refresh_clock);
    co_await connection.watch.replace(std::move(refresher));
    co_return Handled{};
  }
  if (std::holds_alternative<r::Quit>(request)) {
    publish_shared_state(*pane_.state, close_files_state);
    connection.out.send(protocol::response::Ok{});
    co_return Handled{};
  }
  if (auto* repoint = std::get_if<r::Repoint>(&request)) {
    // The folder was checked against the root before; the pane is handed over to a new server.
    if (pane_.handed_over) pane_.handed_over->store(true);
    publish_shared_state(*pane_.state, close_files_state);
    connection.out.send(protocol::response::Folder{repoint->folder});
    co_return Handled{};
  }
  if (auto started = start_files_task(request, connection)) co_return std::move(*started);
  if (auto* run = std::get_if<r::RunFile>(&request)) {
    auto check = [](FilesPane pane, r::RunFile run) {
      return under_commands_lock(pane, [&] { return check_run_file(pane, run.path, run.original); });
    };
    auto checked = OLVA_CO_TRY(co_await base::async::blocking(check, pane_, std::move(*run)));
    if (!spawn_background(run_file_task(pane_.run_script, std::move(checked), connection.out))) co_return no_background();
    co_return Handled{};
  }
  if (auto* sharing = std::get_if<r::Sharing>(&request)) {
    std::optional<protocol::sharing::Serve> serve;
    std::optional<std::string> path;
    if (auto* info = std::get_if<protocol::sharing::Info>(&sharing->request)) path = info->path;
    if (auto* s = std::get_if<protocol::sharing::Serve>(&sharing->request)) {
      path = s->path;
      serve = std::move(*s);
    }
    UserServiceManager* services = pane_.services ? pane_.services : &system_user_services();
    // Reads the file and the share records and may start a service: off the connection's thread.
    auto share = [](FilesPane pane, std::optional<std::string> path, std::optional<protocol::sharing::Serve> serve,
                    UserServiceManager* services) {
      auto subject = under_commands_lock(pane, [&] { return resolve_shared_file(pane, path); });
      return ensure_share_host(serve, std::move(subject), *services);
    };
    auto answer = OLVA_CO_TRY(co_await base::async::blocking(share, pane_, std::move(path), std::move(serve), services));
    connection.out.send(std::move(answer));
    co_return Handled{};
  }
  if (auto* notes = std::get_if<r::Notes>(&request)) {
    if (!pane_.notes) co_return base::fail(base::ErrorKind::unavailable, "Notes actions are not available in this files pane yet");
    if (!spawn_background(notes_task(pane_.notes, std::move(notes->root), std::move(notes->action), connection.out)))
      co_return no_background();
    co_return Handled{};
  }
  if (auto* archive = std::get_if<r::ArchiveEntry>(&request)) {
    auto job = co_await base::async::blocking(&prepare_archive, pane_, *archive);
    if (!job) co_return std::unexpected(job.error());
    if (!spawn_background(archive_task(std::move(*job), pane_, connection.out))) co_return no_background();
    co_return Handled{};
  }
  auto* files = dynamic_cast<FilesConnection*>(connection.kind_state);
  auto session = files ? files->upload : std::make_shared<UploadSession>();
  auto announced = files ? files->announced : std::make_shared<AnnouncedUpload>();
  std::string tag(protocol::request_tag(request));
  auto answer = co_await base::async::blocking(&run_files_command, pane_, std::move(request), session, announced);
  if (!answer) co_return std::unexpected(answer.error());
  if (*answer) {
    connection.out.send(std::move(**answer));
    co_return Handled{};
  }
  co_return base::fail(base::ErrorKind::unavailable, "This files pane cannot serve " + tag + " requests in this build");
}

bool FilesPaneHandler::spawn_background(Task<void> task) {
  auto* tasks = background_.load();
  if (!tasks) return false;
  tasks->spawn(std::move(task));
  return true;
}

std::optional<Handled> FilesPaneHandler::start_files_task(protocol::Request& request, PaneConnection& connection) {
  auto root = pane_.state->read([](const protocol::FilesState& s) { return fs::path(s.root); });
  std::optional<Task<void>> task;
  if (auto* git = std::get_if<r::ReadFilesGit>(&request)) {
    task.emplace(files_git_task(std::move(root), std::move(git->path), git->diff_only, connection.out));
  } else if (auto* search = std::get_if<r::SearchFiles>(&request)) {
    bool hidden = pane_.state->read([](const protocol::FilesState& s) { return s.show_hidden; });
    task.emplace(file_search_task(std::move(root), std::move(search->query), hidden, search->filenames,
                                  connection.out, connection_gone_of(connection.out.queue())));
  } else if (auto* encrypt = std::get_if<r::EncryptEntry>(&request)) {
    task.emplace(encrypt_task(pane_, std::move(encrypt->path), std::move(encrypt->sealing), connection.out));
  } else if (std::holds_alternative<r::InstallFileSearch>(request)) {
    task.emplace(install_file_search_task(connection.out));
  } else {
    return std::nullopt;
  }
  if (!spawn_background(std::move(*task))) return no_background();
  return Handled{};
}

}  // namespace olva::core::pane
