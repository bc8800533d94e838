// A pane server and a pane link as programs of their own, for the end-to-end tests.
//   olva-pane-fixture serve <endpoint> [files|browser|desktop|chat] [root] [agent]
//                                        serves a pane of that kind (files by default, rooted at
//                                        `root`, else the working folder) with its own handler; a
//                                        chat with an agent text runs that agent in its host,
//                                        keeping its history in $OLVA_PANE_FIXTURE_HISTORY if set
//   olva-pane-fixture link <endpoint>    runs the reconnecting link; one line per published state
//   olva-pane-fixture tools <endpoint> [pane|-]
//                                        serves the agent tools endpoint for that pane ("-": none)

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "base/async/runtime.h"
#include "base/paths.h"
#include "core/conversation/history_recorder.h"
#include "core/pane/channel/reconnect.h"
#include "core/pane/channel/serve.h"
#include "core/pane/server/pane_kinds.h"
#include "core/browser_mcp/app_panel_client.h"
#include "core/browser_mcp/mcp_server.h"
#include "core/pane/upgrade/pane_reach.h"
#include "core/settings/user_settings.h"

namespace {

using namespace olva;
using namespace olva::core::pane;
namespace proto = olva::core::pane::protocol;

AgentToolServer tool_server() {
  return [](ToolConnection connection) { return olva::core::browser_mcp::run_mcp_server(std::move(connection)); };
}

/// Stands in for the workspace layout: "opens" an address beside a pane by moving that pane itself
/// to it, so that the tools' side of opening a content pane can be driven end to end.
void open_content_in_the_source_pane() {
  olva::core::browser_mcp::set_content_pane_opener(
      [](std::string source, std::string address) -> base::async::Task<base::Result<std::string>> {
        auto answer = co_await connect_content_link(proto::request::Navigate{address}, source, std::nullopt);
        if (!answer) co_return base::fail(base::ErrorKind::unavailable, answer.error().to_string());
        co_return source;
      });
}

/// The program's own settings, read afresh for each tool connection.
bool browser_automation_setting() { return olva::core::cached_user_settings().tools_browser_automation; }

/// The pane of the kind asked for, served by that kind's own handler.
PaneHandler pane_of(const std::string& kind, const std::filesystem::path& root) {
  if (kind == "browser") {
    auto pane = std::make_shared<BrowserPane>();
    pane->state = new_pane_shared_state("fixture-pane", root, proto::BrowserState{});
    pane->state->update([](proto::BrowserState& s) { s.url = "about:blank"; });
    return browser_pane_handler(std::move(pane));
  }
  if (kind == "desktop") {
    auto pane = std::make_shared<BrowserPane>();
    pane->state = new_pane_shared_state("fixture-pane", root, proto::BrowserState{});
    pane->shows_desktop = true;
    return browser_pane_handler(std::move(pane));
  }
  if (kind == "chat") return conversation_pane_handler("fixture-pane");
  FilesPane pane{new_pane_shared_state("fixture-pane", root, proto::FilesState{{}, root.string()}), nullptr, nullptr};
  return files_pane_handler(std::move(pane));
}

int serve(const std::string& endpoint, const std::string& kind, const std::filesystem::path& root,
          const std::optional<std::string>& agent) {
  // A chat with an agent: its host's tasks run on a runtime of their own beside the server's.
  std::optional<base::async::Runtime> host_runtime;
  std::shared_ptr<olva::core::conversation::AgentLifecycle> host;
  open_content_in_the_source_pane();
  PaneHandler handler;
  if (kind == "chat" && agent) {
    host_runtime.emplace(2);
    olva::core::conversation::AgentLifecycle::Setup setup;
    setup.agent = *agent;
    setup.folder = {root};
    setup.conversation_id = "fixture-conversation";
    host = olva::core::conversation::AgentLifecycle::create(host_runtime->executor(), std::move(setup));
    // OLVA_PANE_FIXTURE_HISTORY names the folder the conversation's history is kept in.
    if (auto folder = base::env_var("OLVA_PANE_FIXTURE_HISTORY"); folder && !folder->empty()) {
      olva::core::conversation::SessionMeta meta;
      meta.session_id = "fixture-conversation";
      meta.cwd = root.string();
      meta.agent = *agent;
      auto recorder = olva::core::conversation::open_history_recorder(*folder, meta.session_id, meta);
      if (!recorder) {
        std::fprintf(stderr, "olva-pane-fixture: %s\n", recorder.error().to_string().c_str());
        return 1;
      }
      host->set_history(std::move(*recorder));
    }
    host->start_agent_in_background(*agent);
    handler = conversation_pane_handler("fixture-pane", host);
  } else {
    handler = pane_of(kind, root);
  }
  handler.browser_automation_on = browser_automation_setting;
  handler.tools = tool_server();
  auto r = serve_pane(endpoint, handler);
  std::fprintf(stderr, "olva-pane-fixture: %s\n", r ? "stopped" : r.error().to_string().c_str());
  return 1;
}

base::async::Task<int> tools(std::string endpoint, std::string pane) {
  auto listener = co_await bind_pane_endpoint(endpoint);
  if (!listener) {
    std::fprintf(stderr, "olva-pane-fixture: %s\n", listener.error().to_string().c_str());
    co_return 1;
  }
  co_await serve_agent_tools(std::move(*listener), tool_server(), browser_automation_setting, std::move(pane));
  co_return 1;
}

base::async::Task<int> link(std::string endpoint) {
  PaneLinkOptions options;
  options.endpoint = endpoint;
  options.pane_id = "fixture-pane";
  auto handle = start_pane_link(std::move(options));
  // Sessions and answers are counted here: a session is each rise of `connected`.
  int sessions = 0, answers = 0;
  bool was_connected = false;
  for (;;) {
    auto changed = co_await handle->state.changed();
    auto state = *handle->state.borrow_and_update();
    if (state->connected && !was_connected) ++sessions;
    was_connected = state->connected;
    if (changed) ++answers;
    std::cout << "connected=" << state->connected << " incompatible=" << state->incompatible
              << " sessions=" << sessions << " answers=" << answers
              << " version=" << state->server_version.value_or("") << " problem=" << state->problem.value_or("")
              << std::endl;
    if (!changed) co_return state->incompatible ? 3 : 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: olva-pane-fixture serve|link|tools <endpoint> [kind] [root]\n");
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "serve")
    return serve(argv[2], argc > 3 ? argv[3] : "files", argc > 4 ? std::filesystem::path(argv[4]) : std::filesystem::current_path(),
                 argc > 5 ? std::optional<std::string>(argv[5]) : std::nullopt);
  if (mode == "link") {
    base::async::Runtime runtime;
    return runtime.block_on(link(argv[2]));
  }
  if (mode == "tools") {
    base::async::Runtime runtime(2);
    // "-" serves the tools for no pane, as outside any conversation.
    std::string pane = argc > 3 ? argv[3] : "fixture-pane";
    return runtime.block_on(tools(argv[2], pane == "-" ? std::string() : pane));
  }
  return 2;
}
