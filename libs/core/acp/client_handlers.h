#pragma once
// The requests the agent sends the system, and their handlers: permission requests, reads and
// writes of text files, terminals, and relay questions. A handler that cannot serve a request
// answers -32603 "Internal error" with the failure's text as `data`. Long waits (a permission, a
// terminal's exit, a relayed command) run as tasks of the connection: the agent's other messages
// go on being served meanwhile.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acp/connection.h"
#include "acp/schema.h"
#include "base/result.h"
#include "core/acp/agent_events.h"
#include "core/acp/terminal_registry.h"
#include "core/agents/relay.h"

namespace olva::core::acp {

/// What the handlers of one connection share.
struct HandlerContext {
  std::shared_ptr<SessionCells> cells;
  EventSender events;
  /// The agent runs on this computer: files and terminals are served here.
  bool local_agent = true;
  /// The conversation the connection carries, handed to the terminals it runs.
  std::optional<std::string> conversation;
  /// Whom a relayed command may reach.
  agents::relay::RelayScope relay_scope;
};

/// The error answer of a request a handler could not serve.
olva::acp::RpcError handler_failure(std::string_view text);

// Permission requests.
pane::protocol::PermissionRequest build_permission_request(std::uint64_t number,
                                                           const olva::acp::RequestPermissionRequest& request,
                                                           const ToolCallIndex& index);
pane::protocol::PermissionChoice choice_from_option(const olva::acp::PermissionOption& option);
/// Numbers the request, hands it to the host and gives the task that waits for its answer.
base::async::Task<olva::acp::Answer> handle_permission_request(olva::acp::RequestPermissionRequest request,
                                                              const HandlerContext& context);
/// The agent session's answer to a waiting request (no option: cancelled); an unknown number does
/// nothing.
void answer_permission(SessionCells& cells, std::uint64_t number, std::optional<std::string> option);

// Files. Only absolute paths are served; a write replaces the file through a temporary sibling.
base::Result<std::string> read_text_lines(const std::string& path, std::optional<std::uint32_t> line,
                                          std::optional<std::uint32_t> limit);
olva::acp::Answer handle_read_text_file(const olva::acp::ReadTextFileRequest& request, bool local_agent);
olva::acp::Answer handle_write_text_file(const olva::acp::WriteTextFileRequest& request, bool local_agent);

// Terminals.
std::vector<std::pair<std::string, std::string>> terminal_environment(const std::vector<olva::acp::EnvVariable>& env,
                                                                      const std::optional<std::string>& conversation);
olva::acp::Answer handle_agent_terminal_request(const olva::acp::CreateTerminalRequest& request,
                                                const HandlerContext& context);
olva::acp::Answer handle_terminal_output(const olva::acp::TerminalIdRequest& request, TerminalRegistry& registry);
base::async::Task<olva::acp::Answer> handle_wait_for_terminal_exit(olva::acp::TerminalIdRequest request,
                                                                  std::shared_ptr<TerminalRegistry> registry);
olva::acp::Answer handle_kill_terminal(const olva::acp::TerminalIdRequest& request, TerminalRegistry& registry);
olva::acp::Answer handle_release_terminal(const olva::acp::TerminalIdRequest& request, TerminalRegistry& registry);
/// The registry's observer: each change as a Terminal event.
void send_terminal_change(const EventSender& events, const std::string& id, const TerminalSnapshot& snapshot);

/// Adds the whole handler chain, in its order: the three notification entries, then permission,
/// read, write, terminal create, output, wait, kill, relay and release.
void add_client_handlers(olva::acp::Connection& connection, HandlerContext context);

}  // namespace olva::core::acp
