#pragma once
// The agent tool server: the Model Context Protocol (JSON-RPC 2.0, one compact JSON object per
// line) over one tool connection, until the input ends or the line "olva-tools-end" arrives.
//
//   handler.tools = [](ToolConnection c) { return browser_mcp::run_mcp_server(std::move(c)); };

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/runtime.h"
#include "base/json/value.h"
#include "core/pane/channel/serve.h"

namespace olva::core::browser_mcp {

/// The longest request line accepted, counting its line feed.
inline constexpr std::size_t kMaxMcpRequest = 1024 * 1024;

/// The line after which the client sends nothing more.
inline constexpr std::string_view kToolsEndLine = "olva-tools-end";

/// The pane on whose behalf tool calls are made: a given pane id, or none.
struct GivenPane {
  std::string id;
};
struct NoPane {};
using ServingPane = std::variant<GivenPane, NoPane>;

/// The pane id of one tool call.
std::optional<std::string> resolve_tool_pane(const ServingPane& pane);

/// Carries out one offered tool: its result object, or a failure whose message the agent reads.
using ToolDispatch = std::function<base::async::Task<base::Result<base::json::Value>>(
    base::json::Value arguments, std::string name, std::optional<std::string> pane)>;

/// What one tool connection serves: the tools offered, the pane it acts for and the dispatch.
struct McpSession {
  std::vector<base::json::Value> tools;
  ServingPane pane = NoPane{};
  bool automation = false;
  ToolDispatch dispatch;
};

/// A session offering `browser_tool_definitions(automation)` through `dispatch_app_control_tool`.
McpSession tool_session(ServingPane pane, bool automation);

/// The reply to one line that is not blank and not the end line; none for a notification, a
/// batch or a bare value.
base::async::Task<std::optional<base::json::Value>> answer_mcp_line(std::string_view line, const McpSession& session);

/// Serves `session` over `stream`, starting with the bytes already read (`buffered`): success at
/// the end of input or the end line, else the failure (a read or write error, text that is not
/// UTF-8, or "MCP request exceeds 1 MiB").
base::async::Task<base::Result<void>> serve_mcp(core::pane::IpcStream& stream, std::string buffered,
                                                const McpSession& session);

/// Serves `pane`'s tools on the descriptors `input` and `output` (pipes, as an MCP client spawning
/// the `browser` command's tool mode gives them), until the input ends or the end line.
base::async::Task<base::Result<void>> serve_mcp_fds(int input, int output, ServingPane pane, bool automation);

/// The `browser` command's tool mode: the tools of the pane of the terminal this process runs in (none
/// outside a pane), over standard input and output, with the `[tools] browser_automation` setting.
base::async::Task<base::Result<void>> serve_browser_tools();

/// Serves the agent's tools over a pane's tool connection, for the pane it names (none: no pane).
base::async::Task<base::Result<void>> run_mcp_server(core::pane::ToolConnection connection);

}  // namespace olva::core::browser_mcp
