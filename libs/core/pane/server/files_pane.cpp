#include "core/pane/server/files_pane.h"

#include "base/log/log.h"
#include "base/text.h"
#include "core/pane/channel/reconnect.h"
#include "core/pane/protocol/file_preview.h"
#include "core/pane/protocol/response.h"
#include "core/pane/protocol/routing.h"
#include "core/pane/server/state_changes.h"
#include "core/pane/tasks/files_refresher.h"

namespace olva::core::pane {

namespace fs = std::filesystem;
namespace r = protocol::request;
using base::async::Task;

namespace {

constexpr std::string_view kLogTarget = "olva_core::pane";

/// The files view of one connection, kept for the connection's whole life.
struct FilesConnection : ConnectionState {
  std::shared_ptr<FilesView> view = std::make_shared<FilesView>();
  /// What this connection's files refresher remembers between its refreshes.
  std::shared_ptr<FilesRefreshState> refresh = std::make_shared<FilesRefreshState>();
  /// The upload in progress on this connection, for a file to put into the pane's folder.
  std::shared_ptr<UploadSession> upload = std::make_shared<UploadSession>();
};

/// A name in `folder` for `name` that nothing holds yet: "name", then "stem (2).ext", ...
fs::path free_name(const fs::path& folder, const std::string& name) {
  fs::path wanted = folder / name;
  std::error_code ec;
  if (!fs::exists(wanted, ec)) return wanted;
  fs::path p(name);
  for (int n = 2;; ++n) {
    fs::path candidate = folder / (p.stem().string() + " (" + std::to_string(n) + ")" + p.extension().string());
    if (!fs::exists(candidate, ec)) return candidate;
  }
}

/// One upload step into the pane's folder: `ok` for the steps before the end, `file_placed` with
/// the new file's name once it is there. Blocking.
base::Result<protocol::Response> upload_into_folder(std::shared_ptr<UploadSession> session, fs::path folder,
                                                    protocol::Transfer transfer) {
  auto finished = OLVA_TRY(session->step(transfer));
  if (!finished) return protocol::Response{protocol::response::Ok{}};
  fs::path target = free_name(folder, finished->file.filename().string());
  std::error_code ec;
  fs::rename(finished->file, target, ec);
  if (ec) fs::copy_file(finished->file, target, ec);
  std::error_code cleanup;
  fs::remove_all(finished->folder, cleanup);
  if (ec) return base::fail(base::ErrorKind::io, "Could not put " + finished->name + " into the folder: " + ec.message());
  return protocol::Response{protocol::response::FilePlaced{base::valid_utf8(target.filename().string())}};
}

/// `sync_file` as far as this build takes it: the checks that need no shared document.
Handled check_sync_file(const r::SyncFile& sync) {
  if (sync.path.ends_with(".olva-crdt"))
    return base::fail(base::ErrorKind::invalid_input, "Editor history cannot itself be live edited");
  if (sync.cursor && !editor_cursor_valid(*sync.cursor)) return base::fail(base::ErrorKind::invalid_input, "Invalid editor cursor");
  return base::fail(base::ErrorKind::unavailable, "Live editing of files is not available in this build");
}


}  // namespace

bool is_files_tree_request(const protocol::Request& request) {
  return std::holds_alternative<r::BrowseFiles>(request) || std::holds_alternative<r::ToggleDirectory>(request) ||
         std::holds_alternative<r::SetAllDirectoriesExpanded>(request) ||
         std::holds_alternative<r::RevealFile>(request);
}

Task<std::optional<protocol::Request>> serve_files_tree_request(protocol::Request request,
                                                               std::shared_ptr<FilesShared> pane,
                                                               std::shared_ptr<FilesView> view, Outgoing out,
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
                  std::shared_ptr<FilesView>& view, Outgoing& out) {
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

base::Result<protocol::FilesState> preview_in_files_pane(const std::shared_ptr<FilesShared>& pane,
                                                         const std::shared_ptr<std::mutex>& commands_lock,
                                                         PreviewAsk ask) {
  std::lock_guard commands(*commands_lock);
  fs::path root = pane->read([](const protocol::FilesState& s) { return fs::path(s.root); });
  std::optional<fs::path> file;
  if (ask.note_link) {
    const auto& link = *ask.note_link;
    fs::path led = fs::path(link.root) / note_link_key(link.from, link.target, link.wiki);
    std::error_code ec;
    if (!fs::is_regular_file(led, ec)) return base::fail(base::ErrorKind::not_found, "The note link did not lead to a file");
    file = led;
  } else if (ask.path) {
    fs::path p(*ask.path);
    file = p.is_relative() ? root / p : p;
  }
  std::optional<protocol::FilePreview> selected;
  if (file) {
    std::error_code ec;
    if (!fs::is_regular_file(*file, ec)) return base::fail(base::ErrorKind::invalid_input, "No file selected");
    selected = OLVA_TRY(protocol::build_file_preview(*file, base::valid_utf8(file->string()), root, ask.full));
  }
  publish_shared_state(*pane, [&](protocol::FilesState& s) { s.selected = std::move(selected); });
  return copy_pane_shared_state(*pane);
}

Task<protocol::Response> FilesPaneHandler::preview_file(PreviewAsk ask, PaneConnection&) {
  auto run = [](std::shared_ptr<FilesShared> pane, std::shared_ptr<std::mutex> lock, PreviewAsk ask) -> protocol::Response {
    try {
      auto state = preview_in_files_pane(pane, lock, std::move(ask));
      if (!state) return protocol::response::Error{state.error().to_string()};
      return protocol::response::Files{std::move(*state)};
    } catch (const std::exception& e) {
      return protocol::response::Error{std::string("Could not preview file: ") + e.what()};
    }
  };
  co_return co_await base::async::blocking(run, pane_.state, pane_.commands_lock, std::move(ask));
}

std::unique_ptr<ConnectionState> FilesPaneHandler::open_connection() { return std::make_unique<FilesConnection>(); }

Task<Handled> FilesPaneHandler::serve(protocol::Request request, PaneConnection& connection) {
  auto* files = dynamic_cast<FilesConnection*>(connection.kind_state);
  if (auto* at = std::get_if<r::FilesAt>(&request)) {
    // A request made for one folder is carried out only while the pane still shows it.
    std::string root = pane_.state->read([](const protocol::FilesState& s) { return s.root; });
    auto decision = protocol::decide_files_at(*at, root);
    using A = protocol::FilesAtDecision::Action;
    switch (decision.action) {
      case A::refuse: co_return base::fail(base::ErrorKind::invalid_input, std::string(decision.refusal));
      case A::drop: connection.out.send(protocol::response::Ok{}); co_return Handled{};
      case A::navigate_from_root: {
        auto& navigate = std::get<r::NavigateFiles>(*at->request);
        fs::path p(navigate.path);
        if (p.is_relative()) navigate.path = (fs::path(root) / p).string();
        protocol::Request inner = std::move(*at->request);
        co_return co_await serve(std::move(inner), connection);
      }
      case A::carry_out:
        if (at->request && !is_files_tree_request(*at->request)) {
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
    fs::path folder = pane_.state->read([](const protocol::FilesState& s) { return fs::path(s.root); });
    auto answer = co_await base::async::blocking(&upload_into_folder, session, folder, upload->transfer);
    if (!answer) co_return std::unexpected(answer.error());
    connection.out.send(std::move(*answer));
    co_return Handled{};
  }
  if (auto* sync = std::get_if<r::SyncFile>(&request)) co_return check_sync_file(*sync);
  std::shared_ptr<FilesView> view = files ? files->view : std::make_shared<FilesView>();
  auto rest = co_await serve_files_tree_request(std::move(request), pane_.state, std::move(view), connection.out,
                                                pane_.tree_job);
  if (!rest) co_return Handled{};
  if (pane_.files_handlers) co_return co_await pane_.files_handlers->serve(std::move(*rest), connection);
  co_return co_await serve_plain(std::move(*rest), connection);
}

Task<Handled> FilesPaneHandler::serve_plain(protocol::Request request, PaneConnection& connection) {
  if (auto refusal = protocol::handler_refusal(protocol::PaneKind::files, request))
    co_return base::fail(base::ErrorKind::invalid_input, std::string(*refusal));
  if (std::holds_alternative<r::Describe>(request)) {
    protocol::FilesSummary summary{pane_.state->id(), pane_.state->cwd().string(), copy_pane_shared_state(*pane_.state)};
    connection.out.send(protocol::response::FilesAttached{std::move(summary)});
    co_return Handled{};
  }
  if (std::holds_alternative<r::Watch>(request)) {
    // No answer of its own: the refresher's first listing, sent at once, is the answer.
    auto* files = dynamic_cast<FilesConnection*>(connection.kind_state);
    auto refresh = files ? files->refresh : std::make_shared<FilesRefreshState>();
    FilesRefreshTarget target{pane_.state, pane_.commands_lock, pane_.lister};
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
  co_return base::fail(
      base::ErrorKind::invalid_input,
      "This files pane cannot serve " + std::string(protocol::request_tag(request)) + " requests in this build");
}

}  // namespace olva::core::pane
