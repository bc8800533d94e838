// A pane server and a pane link as programs of their own, for the end-to-end tests.
//   olva-pane-fixture serve <endpoint>   serves a files pane whose handler answers a few requests
//   olva-pane-fixture link <endpoint>    runs the reconnecting link; one line per published state
//   olva-pane-fixture tools <endpoint>   serves the agent tools endpoint of that files pane

#include <cstdio>
#include <iostream>
#include <string>

#include "base/async/runtime.h"
#include "core/pane/channel/reconnect.h"
#include "core/pane/channel/serve.h"
#include "core/browser_mcp/mcp_server.h"
#include "core/settings/user_settings.h"

namespace {

using namespace olva;
using namespace olva::core::pane;
namespace proto = olva::core::pane::protocol;

/// Answers `describe`, `jobs` and `watch`; refuses the rest.
class FixtureHandler : public PaneRequestHandler {
 public:
  base::async::Task<Handled> handle(proto::Request request, Outgoing out) override {
    if (std::holds_alternative<proto::request::Describe>(request)) {
      out.send(proto::response::Folder{"fixture"});
    } else if (std::holds_alternative<proto::request::Jobs>(request)) {
      out.send(proto::response::Jobs{});
    } else if (std::holds_alternative<proto::request::Watch>(request)) {
      out.send(proto::response::Ok{});
    } else {
      co_return olva::base::fail(olva::base::ErrorKind::invalid_input,
                                 "not served by this pane: " + std::string(proto::request_tag(request)));
    }
    co_return Handled{};
  }
};

AgentToolServer tool_server() {
  return [](ToolConnection connection) { return olva::core::browser_mcp::run_mcp_server(std::move(connection)); };
}

/// The program's own settings, read afresh for each tool connection.
bool browser_automation_setting() { return olva::core::cached_user_settings().tools_browser_automation; }

int serve(const std::string& endpoint) {
  PaneHandler handler{proto::PaneKind::files, "fixture-pane", std::make_shared<FixtureHandler>()};
  handler.tools = tool_server();
  handler.browser_automation_on = browser_automation_setting;
  auto r = serve_pane(endpoint, handler);
  std::fprintf(stderr, "olva-pane-fixture: %s\n", r ? "stopped" : r.error().to_string().c_str());
  return 1;
}

base::async::Task<int> tools(std::string endpoint) {
  auto listener = co_await bind_pane_endpoint(endpoint);
  if (!listener) {
    std::fprintf(stderr, "olva-pane-fixture: %s\n", listener.error().to_string().c_str());
    co_return 1;
  }
  co_await serve_agent_tools(std::move(*listener), tool_server(), browser_automation_setting, "fixture-pane");
  co_return 1;
}

base::async::Task<int> link(std::string endpoint) {
  PaneLinkOptions options;
  options.endpoint = endpoint;
  options.pane_id = "fixture-pane";
  options.endpoint_poll = std::chrono::milliseconds(50);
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
  if (argc != 3) {
    std::fprintf(stderr, "usage: olva-pane-fixture serve|link|tools <endpoint>\n");
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "serve") return serve(argv[2]);
  if (mode == "link") {
    base::async::Runtime runtime;
    return runtime.block_on(link(argv[2]));
  }
  if (mode == "tools") {
    base::async::Runtime runtime(2);
    return runtime.block_on(tools(argv[2]));
  }
  return 2;
}
