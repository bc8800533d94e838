/*
 * Turns each kind of pane into the PaneHandler bundle that the server loop takes: a kind, an id, a
 * request handler, a presence registry and a tool server. The request handlers are thin adapters:
 * they pass the request on to the serving function of their kind and hold the pane or host by
 * shared_ptr, so it lives at least as long as they do. The factories at the end build the presence
 * from the id before both are moved into the bundle. Browser and files panes also give the
 * presence their shared state, while the others give it only a kind and an id.
 */
#include "core/pane/server/pane_kinds.h"

#include "core/browser_mcp/mcp_server.h"
#include "core/pane/protocol/routing.h"
#include "core/pane/server/app_panel_hosting.h"
#include "core/pane/server/chat_pane.h"
#include "core/pane/server/pane_presence.h"
#include "wexel/pane_identity.h"
#include "wexel/script_run.h"

namespace olva::core::pane {

using base::async::Task;

namespace {

class BrowserPaneHandler : public PaneRequestHandler {
 public:
  explicit BrowserPaneHandler(std::shared_ptr<BrowserPane> pane) : pane_(std::move(pane)) {}
  Task<Handled> serve(protocol::Request request, PaneConnection& connection) override {
    co_return co_await serve_browser_request(std::move(request), *pane_, connection);
  }
  // Read from the pane at each call, so a flag set after the handler was built still counts.
  bool shows_desktop() const override { return pane_->shows_desktop; }

 private:
  std::shared_ptr<BrowserPane> pane_;
};

/// The handler of a pane that only watches: its admission function does the work.
template <class Pane, Task<Handled> (*admit)(Pane&, protocol::Request, Outgoing, WatchSlot&)>
class WatchOnlyPaneHandler : public PaneRequestHandler {
 public:
  explicit WatchOnlyPaneHandler(std::shared_ptr<Pane> pane) : pane_(std::move(pane)) {}
  Task<Handled> serve(protocol::Request request, PaneConnection& connection) override {
    // `admit` is a template argument, so each alias below is bound to its function at compile
    // time. The function gets only the outgoing side and the watch slot, not the whole connection.
    co_return co_await admit(*pane_, std::move(request), connection.out, connection.watch);
  }

 private:
  std::shared_ptr<Pane> pane_;
};

using RemotePaneHandler = WatchOnlyPaneHandler<RemotePane, &admit_remote_pane_request>;
using MonitorPaneHandler = WatchOnlyPaneHandler<MonitorPane, &admit_monitor_pane_request>;

class ConversationPaneHandler : public PaneRequestHandler {
 public:
  explicit ConversationPaneHandler(std::shared_ptr<ConversationWatchSource> host) : host_(std::move(host)) {}
  Task<Handled> serve(protocol::Request request, PaneConnection& connection) override {
    // The kind check comes first, so a request of another kind gets its own words even without a
    // host: Notes is told that this is a chat, not files, while Prompt passes the check and ends
    // at the last line.
    if (auto refusal = protocol::handler_refusal(protocol::PaneKind::chat, request))
      co_return base::fail(base::ErrorKind::invalid_input, std::string(*refusal));
    if (auto* watch = std::get_if<protocol::request::Watch>(&request); watch && host_) {
      co_await start_watch_stream(host_, std::move(watch->window), connection.out, connection.watch);
      co_return Handled{};
    }
    // Reached by a Watch that has no host, and by each other chat request whether there is a host
    // or not.
    co_return base::fail(base::ErrorKind::unavailable, std::string(kNoConversationHost));
  }

 private:
  std::shared_ptr<ConversationWatchSource> host_;
};

/// Every pane serves its agent's tools on a connection that asks for them.
AgentToolServer agent_tool_server() {
  return [](ToolConnection connection) { return browser_mcp::run_mcp_server(std::move(connection)); };
}

/// Runs a files pane's scripts in this computer's terminal session, in a pane below the one this
/// process runs in.
ScriptRunner session_script_runner() {
  return [](ScriptRun run) -> Task<base::Result<void>> {
    // Looked up at each run, not when the runner is made. Without an id there is no pane to start
    // the script below, so the run fails before anything is started.
    std::optional<std::string> pane_id = co_await wexel::own_pane_id();
    if (!pane_id) co_return base::fail(base::ErrorKind::unavailable, kNoScriptSession);
    // The result reads the other way round: a value is the text of a refusal, and an empty one
    // means success.
    auto refused = co_await wexel::run_script_in_pane(std::move(run.folder), std::move(run.command), std::move(*pane_id));
    if (refused) co_return base::fail(base::ErrorKind::unavailable, std::move(*refused));
    co_return base::Result<void>{};
  };
}

}  // namespace

PaneHandler browser_pane_handler(std::shared_ptr<BrowserPane> pane) {
  // A hosting that the caller has set is kept. The pane is shared, so the one filled in here is
  // visible to the caller too.
  if (!pane->app_panels) pane->app_panels = new_app_panel_hosting();
  std::string id = pane_summary_id(*pane->state);
  auto presence = store_pane_presence(protocol::PaneKind::browser, id, pane->state);
  return {protocol::PaneKind::browser, std::move(id), std::make_shared<BrowserPaneHandler>(std::move(pane)),
          std::move(presence), agent_tool_server()};
}

PaneHandler files_pane_handler(FilesPane pane) {
  // `pane` is this function's own copy, so the default runner reaches the handler but not the
  // caller's FilesPane.
  if (!pane.run_script) pane.run_script = session_script_runner();
  std::string id = pane_summary_id(*pane.state);
  auto presence = store_pane_presence(protocol::PaneKind::files, id, pane.state);
  return {protocol::PaneKind::files, std::move(id), std::make_shared<FilesPaneHandler>(std::move(pane)),
          std::move(presence), agent_tool_server()};
}

PaneHandler remote_pane_handler(std::shared_ptr<RemotePane> pane) {
  std::string id = pane_summary_id(*pane->state);
  auto presence = store_pane_presence(protocol::PaneKind::mirror, id);
  return {protocol::PaneKind::mirror, std::move(id), std::make_shared<RemotePaneHandler>(std::move(pane)),
          std::move(presence), agent_tool_server()};
}

PaneHandler monitor_pane_handler(std::shared_ptr<MonitorPane> pane) {
  std::string id = pane_summary_id(*pane->state);
  auto presence = store_pane_presence(protocol::PaneKind::machine, id);
  return {protocol::PaneKind::machine, std::move(id), std::make_shared<MonitorPaneHandler>(std::move(pane)),
          std::move(presence), agent_tool_server()};
}

PaneHandler conversation_pane_handler(std::string id, std::shared_ptr<ConversationWatchSource> host) {
  auto presence = store_pane_presence(protocol::PaneKind::chat, id);
  return {protocol::PaneKind::chat, std::move(id), std::make_shared<ConversationPaneHandler>(std::move(host)),
          std::move(presence), agent_tool_server()};
}

// The type of the host pointer picks the overload. A call with the id alone takes the one above,
// because only there does the host have a default.
PaneHandler conversation_pane_handler(std::string id, std::shared_ptr<conversation::AgentLifecycle> host,
                                      PeerAuthor peer_author) {
  auto presence = store_pane_presence(protocol::PaneKind::chat, id);
  return {protocol::PaneKind::chat, std::move(id), chat_pane_requests(std::move(host), std::move(peer_author)),
          std::move(presence),
          agent_tool_server()};
}

}  // namespace olva::core::pane
