/*
 * Serves one request at a time for a connected client of a browser pane. A request passes the
 * gate, is matched by its kind, changes or reads the pane's shared state, and has its answer put
 * on the connection's outgoing queue. Changes go through publish_shared_state, which is also what
 * reaches the watchers. A failure is returned to the caller instead of being queued, so a request
 * that fails here sends nothing itself. Navigate and loaded change the state first and then record
 * the visit from what the pane shows by then.
 */
#include "core/pane/server/browser_pane.h"

#include "base/loopback.h"
#include "base/text.h"
#include "core/pane/protocol/routing.h"
#include "core/pane/server/state_changes.h"
#include "core/pane/server/state_stream.h"
#include "core/pane/tasks/share_host.h"

namespace olva::core::pane {

namespace r = protocol::request;
using base::async::Task;

namespace {

protocol::Response browser_answer(const protocol::BrowserState& state) { return protocol::response::Browser{state}; }

/// Records the page the pane now shows among the visited websites, unless it is a desktop, the
/// pane has closed, or the address is no web page.
Handled record_visit(const BrowserPane& pane) {
  if (pane.shows_desktop || !pane.record_visit) return {};
  // One copy gives the closed flag, address and title of the same moment, even if another
  // connection moves the pane meanwhile.
  auto state = copy_pane_shared_state(*pane.state);
  if (state.closed) return {};
  if (!state.url.starts_with("http://") && !state.url.starts_with("https://")) return {};
  WebsiteVisit visit{state.url, state.via, state.title.value_or(state.url), pane.state->cwd()};
  return pane.record_visit(visit);
}

// Sends Ok only once the visit step has succeeded, so a failed record is the request's single
// outcome. The address change made before it stays in place.
Handled answer_ok(PaneConnection& connection, Handled visited) {
  if (!visited) return visited;
  connection.out.send(protocol::response::Ok{});
  return {};
}

}  // namespace

protocol::BrowserSummary browser_summary(const BrowserPane& pane) {
  auto state = copy_pane_shared_state(*pane.state);
  protocol::BrowserSummary summary;
  // The copy belongs to this function, so its strings can be moved out without touching the pane.
  summary.presence = std::move(state.presence);
  summary.desktop = pane.shows_desktop;
  summary.id = pane.state->id();
  summary.cwd = pane.state->cwd().string();
  summary.url = std::move(state.url);
  summary.title = std::move(state.title);
  summary.via = std::move(state.via);
  return summary;
}

bool set_browser_address(PaneShared<protocol::BrowserState>& state, std::string_view typed) {
  std::string address = normalise_browser_address(typed);
  return publish_shared_state(state, [&](protocol::BrowserState& s) { return navigate_browser(s, address); });
}

Task<Handled> serve_browser_request(protocol::Request request, BrowserPane& pane, PaneConnection& connection) {
  if (auto refusal = protocol::handler_refusal(protocol::PaneKind::browser, request))
    co_return base::fail(base::ErrorKind::invalid_input, std::string(*refusal));

  if (std::holds_alternative<r::Describe>(request)) {
    connection.out.send(protocol::response::BrowserAttached{browser_summary(pane)});
    co_return Handled{};
  }
  if (std::holds_alternative<r::Watch>(request)) {
    // Comes back once the stream is set up in the connection's watch slot; states go on arriving
    // afterwards. A second watch on the same connection takes the slot over.
    co_await stream_pane_state(*pane.state, connection.out, connection.watch, &browser_answer);
    co_return Handled{};
  }
  if (std::holds_alternative<r::Quit>(request)) {
    publish_shared_state(*pane.state, close_browser_state);
    connection.out.send(protocol::response::Ok{});
    co_return Handled{};
  }
  if (auto* navigate = std::get_if<r::Navigate>(&request)) {
    // The result is not needed: going to the address already shown tells no watcher, yet it still
    // counts as a visit and is answered Ok.
    set_browser_address(*pane.state, navigate->url);
    co_return answer_ok(connection, record_visit(pane));
  }
  if (auto* loaded = std::get_if<r::Loaded>(&request)) {
    publish_shared_state(*pane.state, [&](protocol::BrowserState& s) {
      return note_page_loaded(s, loaded->url, std::move(loaded->title));
    });
    bool current = pane.state->read([&](const protocol::BrowserState& s) { return s.url == loaded->url; });
    co_return answer_ok(connection, current ? record_visit(pane) : Handled{});
  }
  if (auto* sharing = std::get_if<r::Sharing>(&request)) {
    // Titled by the page, or by its address when the title is blank.
    auto summary = browser_summary(pane);
    bool titled = summary.title && !base::trim_ascii_space(*summary.title).empty();
    std::string title = titled ? *summary.title : summary.url;
    std::optional<protocol::sharing::Serve> serve;
    if (auto* s = std::get_if<protocol::sharing::Serve>(&sharing->request)) serve = std::move(*s);
    UserServiceManager* services = pane.services ? pane.services : &system_user_services();
    // Reads and writes the share records and may start a service: off the connection's thread.
    // The share key holds this computer's machine id, so a machine without one gets one made.
    auto share = [](std::optional<protocol::sharing::Serve>& serve, std::string& title, std::string& pane_id,
                    UserServiceManager* services) {
      return ensure_share_host(serve, browser_share_subject(std::nullopt, std::move(title), pane_id), *services);
    };
    auto answer = OLVA_CO_TRY(
        co_await base::async::blocking(share, std::move(serve), std::move(title), std::move(summary.id), services));
    connection.out.send(std::move(answer));
    co_return Handled{};
  }
  if (auto* panel = std::get_if<r::AppPanel>(&request)) {
    if (!pane.app_panels)
      co_return base::fail(base::ErrorKind::unavailable, "App panels are not available on this pane");
    // The host gets the pane by reference across a wait of any length, so the caller must keep the
    // pane alive until this task ends.
    auto answer = OLVA_CO_TRY(co_await pane.app_panels->serve_app_panel_request(std::move(*panel), pane));
    connection.out.send(protocol::response::AppPanel{std::move(answer)});
    co_return Handled{};
  }
  // Every kind the gate lets through is served above.
  co_return base::fail(base::ErrorKind::invalid_input,
                       std::string(protocol::no_agent_text(protocol::PaneKind::browser)));
}

}  // namespace olva::core::pane
