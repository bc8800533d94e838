#pragma once
// The agent tool server: the Model Context Protocol (JSON-RPC 2.0, one message per line) over a
// tool connection of a pane, until the client's input ends or it sends "olva-tools-end".
//
//   handler.tools = [](ToolConnection c) { return browser_mcp::run_mcp_server(std::move(c)); };

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/runtime.h"
#include "base/json/value.h"
#include "core/pane/channel/serve.h"

namespace olva::core::browser_mcp {

/// A longer request is answered with an error and not read as JSON.
inline constexpr std::size_t kMaxRequestBytes = 1024 * 1024;

/// The line after which the client sends nothing more.
inline constexpr std::string_view kToolsEndLine = "olva-tools-end";

/// One tool an agent may call: its name, what it does, the JSON Schema of its arguments, and the
/// call itself (a result value shown to the agent as text, or a failure whose text it is shown).
struct AgentTool {
  std::string name;
  std::string description;
  base::json::Value input_schema;
  std::function<base::async::Task<base::Result<std::string>>(base::json::Value arguments)> call;
};

/// What one session of the tool server offers.
struct ToolSession {
  std::string pane_identity;
  bool browser_automation = false;
  std::vector<AgentTool> tools;
};

/// The tools a pane's session offers its agent.
std::vector<AgentTool> session_tools(const std::string& pane_identity, bool browser_automation);

/// The answer to one message, or none (a notification, or a client's own answer).
base::async::Task<std::optional<base::json::Value>> answer_mcp_message(std::string_view line,
                                                                       const ToolSession& session);

/// Serves the tool server over `connection`; success when the client's input ended, else the
/// failure of the connection.
base::async::Task<base::Result<void>> run_mcp_server(core::pane::ToolConnection connection);

}  // namespace olva::core::browser_mcp
