#pragma once
// The agent tools behind the tool server: every `tools/call` it accepts is routed here by name to
// its family (sign-in links and connection requests, native interface actions, browser panes and
// their views, app panels). A family either gives the MCP tool result or a failure whose message
// the agent reads.

#include <optional>
#include <string>
#include <string_view>

#include "base/async/runtime.h"
#include "base/json/value.h"
#include "base/result.h"
#include "core/pane/protocol/request.h"
#include "core/pane/protocol/view_control.h"

namespace olva::core::browser_mcp {

/// {"content": [{"type": "text", "text": text}]}.
base::json::Value text_result(std::string text);

/// The text result that asks the agent to present a sign-in link.
base::json::Value connect_link_result(std::string_view link);

/// Routes one tool call by name; `pane` is the pane the agent's conversation runs in, if any.
base::async::Task<base::Result<base::json::Value>> dispatch_app_control_tool(base::json::Value arguments,
                                                                            std::string name,
                                                                            std::optional<std::string> pane);

/// `olva_login`: a Connect link for an app's login URL.
base::Result<base::json::Value> request_sign_in_link(const base::json::Value& arguments);

/// The `ask_connection` request that `olva_connect`'s arguments name.
base::Result<core::pane::protocol::request::AskConnection> parse_connection_request(const base::json::Value& arguments);

/// Whether an address is an app's sign-in page rather than a website: an "olva-login" link, or an
/// https address whose query names a `redirect_uri`.
bool is_sign_in_url(std::string_view address);

/// The address a browser pane may open: http, https or about:blank, after the typed-address rules.
base::Result<std::string> browser_address(std::string_view typed);

/// The app-control action a tool's arguments name (`action` set to `action_name`).
base::Result<core::pane::protocol::app_control::Action> read_app_action(const base::json::Value& arguments,
                                                                        std::string_view action_name);

/// The browser action a view tool's arguments name (without `pane` and `renderer`).
base::Result<core::pane::protocol::browser_control::Action> read_view_action(base::json::Value arguments,
                                                                             std::string_view action_name);

}  // namespace olva::core::browser_mcp
