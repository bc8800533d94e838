#include "core/pane/server/files_pane.h"

#include "base/log/log.h"
#include "core/pane/protocol/response.h"
#include "core/pane/protocol/routing.h"
#include "core/pane/server/state_changes.h"
#include "core/pane/tasks/files_refresher.h"

namespace olva::core::pane {

namespace r = protocol::request;
using base::async::Task;

namespace {

constexpr std::string_view kLogTarget = "olva_core::pane";

/// The files view of one connection, kept for the connection's whole life.
struct FilesConnection : ConnectionState {
  std::shared_ptr<FilesView> view = std::make_shared<FilesView>();
  /// What this connection's files refresher remembers between its refreshes.
  std::shared_ptr<FilesRefreshState> refresh = std::make_shared<FilesRefreshState>();
};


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

std::unique_ptr<ConnectionState> FilesPaneHandler::open_connection() { return std::make_unique<FilesConnection>(); }

Task<Handled> FilesPaneHandler::serve(protocol::Request request, PaneConnection& connection) {
  auto* files = dynamic_cast<FilesConnection*>(connection.kind_state);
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
    protocol::FilesSummary summary{pane_.state->id(), pane_.state->cwd().string(), lock_pane_shared_state(*pane_.state)};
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
