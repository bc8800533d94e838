#pragma once
// The agent driver: the handshake, opening (or reopening) the session with its fallbacks, the
// start report, then the host's commands until the session is closed; and the connection task
// that runs it beside the agent's process.

#include <expected>
#include <string>
#include <vector>

#include "acp/connection.h"
#include "acp/rpc.h"
#include "acp/schema.h"
#include "base/async/runtime.h"
#include "core/acp/agent_events.h"
#include "core/acp/agent_process.h"
#include "core/acp/session_requests.h"
#include "core/agents/relay.h"
#include "core/acp/start_error.h"

namespace olva::core::acp {

/// What the driver is given for its whole life.
struct DriverInputs {
  SessionStart start;
  std::string folder;
  std::vector<olva::acp::McpServer> servers;
  /// The agent runs on this computer: it is offered files and terminals.
  bool local_agent = true;
  /// The agent is the Claude adapter: it is offered the extension capabilities.
  bool claude_adapter = false;
  /// The conversation the agent serves, handed to its terminals.
  std::optional<std::string> conversation;
  /// Whom the agent's relayed commands may reach.
  agents::relay::RelayScope relay_scope;
  /// Brings a prompt's file attachments to the agent's machine; empty for an agent here.
  CopyToRemote copy_to_remote;
  olva::acp::Connection connection;
  std::shared_ptr<SessionCells> cells;
  EventSender events;
  CommandReceiver commands;
};

/// The params of `initialize` for an agent here (files and terminals offered) or over ssh.
olva::acp::InitializeRequest initialize_params(bool local_agent, bool claude_adapter);

/// Runs the driver: the handshake, the session opening and the report, then the command loop;
/// success once the session was closed (or the host dropped every command sender), else the first
/// protocol error.
base::async::Task<std::expected<void, olva::acp::RpcError>> start_agent_session(DriverInputs inputs);

/// Asks the agent to fork the session: its new session id, or Start with the reason.
base::async::Task<std::expected<std::string, AgentStartError>> fork_agent_session(olva::acp::Connection connection,
                                                                                std::string session_id,
                                                                                std::string folder);

/// The conversation's connection task: the agent's process and the driver side by side, the
/// driver's result (or the process's, when it ends first) is the outcome. An error before the
/// start report goes to the launch; any error ends in the event "agent ended: ..."; the host's
/// close completion is sent last.
base::async::Task<void> run_agent_connection(AgentProcess process, DriverInputs driver);

}  // namespace olva::core::acp
