/*
 * Turns a pane id into a connection, or into one request and its answer on a fresh connection, and
 * polls that way until a pane stops serving. Connections here go through connect_to_pane, whose
 * error kind guides the callers. With a machine given, it returns an I/O error before any endpoint
 * is tried.
 */
#include "core/pane/upgrade/pane_reach.h"

#include "base/async/timer.h"
#include "base/paths.h"
#include "wexel/terminal_session.h"

namespace olva::core::pane {

namespace proto = protocol;
using base::async::Task;

Task<std::expected<LinkConnection, PaneSessionError>> connect_to_pane(std::string pane_id,
                                                                     std::optional<std::string> machine) {
  if (machine)
    co_return std::unexpected(
        PaneSessionError::from_io(base::Error(base::ErrorKind::other, wexel::machine_unreachable_text(*machine))));
  co_return co_await connect_local_pane(pane_endpoint_path(pane_id));
}

Task<std::expected<proto::Response, PaneSessionError>> connect_content_link(proto::Request request, std::string pane_id,
                                                                           std::optional<std::string> machine) {
  auto connection = OLVA_CO_TRY(co_await connect_to_pane(std::move(pane_id), std::move(machine)));
  co_return co_await exchange_on_link(connection, request);
}

Task<void> wait_for_pane_session_end(std::string pane_id, std::optional<std::string> machine) {
  for (;;) {
    auto answer = co_await connect_content_link(proto::request::Describe{}, pane_id, machine);
    // An answer, or a link error other than not_running, does not show that the session has ended,
    // so the pane is asked again.
    if (!answer && answer.error().kind == PaneSessionError::Kind::not_running) co_return;
    co_await base::async::sleep(std::chrono::milliseconds(40));
  }
}

}  // namespace olva::core::pane
