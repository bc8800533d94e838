/*
 * Answers an agent's terminal requests by calling the TerminalRegistry and turning its results
 * into JSON, with registry errors going through one shared conversion. Waiting for an exit is a
 * coroutine; the other requests are answered directly. In the opposite direction,
 * send_terminal_change() posts a terminal's snapshot as a session event.
 */
#include "base/json/record.h"
#include "core/acp/client_handlers.h"

namespace olva::core::acp {

namespace json = base::json;
using olva::acp::Answer;

namespace {

constexpr std::string_view kRemoteTerminals = "Use the remote agent's terminal";

// Tests for presence, not value, so exit code 0 is still written. With neither code nor signal the
// result is an empty object.
json::Object exit_members(const TerminalExitStatus& status) {
  json::Object out;
  if (status.exit_code) out.push("exitCode", *status.exit_code);
  if (status.signal) out.push("signal", *status.signal);
  return out;
}

Answer failure(const TerminalError& error) { return std::unexpected(handler_failure(error.text())); }

}  // namespace

std::vector<std::pair<std::string, std::string>> terminal_environment(const std::vector<olva::acp::EnvVariable>& env,
                                                                      const std::optional<std::string>& conversation) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : env) out.emplace_back(e.name, e.value);
  // Added last, and a later pair wins, so a request cannot replace this value with one of its own.
  if (conversation) out.emplace_back("OLVA_CONVERSATION", *conversation);
  return out;
}

Answer handle_agent_terminal_request(const olva::acp::CreateTerminalRequest& request, const HandlerContext& context) {
  // Refused before anything is started: the command would run on this computer, not where the
  // remote agent is.
  if (!context.local_agent) return std::unexpected(handler_failure(kRemoteTerminals));
  TerminalCommand command;
  command.command = request.command;
  command.args = request.args;
  command.env = terminal_environment(request.env, context.conversation);
  if (request.cwd) command.cwd = *request.cwd;
  // Stays unset when the request gives no limit, and the registry then applies its default.
  command.output_byte_limit = request.output_byte_limit;
  auto id = context.cells->terminals->create(std::move(command));
  if (!id) return failure(id.error());
  return json::Value(json::Object{{"terminalId", std::move(*id)}});
}

Answer handle_terminal_output(const olva::acp::TerminalIdRequest& request, TerminalRegistry& registry) {
  auto snapshot = registry.output(request.terminal_id);
  if (!snapshot) return failure(snapshot.error());
  json::Object out{{"output", std::move(snapshot->output)}, {"truncated", snapshot->truncated}};
  // Left out while no exit is recorded, which is how the agent can tell that the command has not
  // finished.
  if (snapshot->exit) out.push("exitStatus", exit_members(*snapshot->exit));
  return json::Value(std::move(out));
}

// Takes both arguments by value: the coroutine outlives the call that made it, and the shared
// pointer keeps the registry alive during the wait.
base::async::Task<Answer> handle_wait_for_terminal_exit(olva::acp::TerminalIdRequest request,
                                                       std::shared_ptr<TerminalRegistry> registry) {
  auto status = co_await registry->wait_for_exit(request.terminal_id);
  if (!status) co_return failure(status.error());
  co_return json::Value(exit_members(*status));
}

// Uses the hard stop, SIGKILL. Unlike a release, the id stays usable, so the output and exit can
// still be fetched.
Answer handle_kill_terminal(const olva::acp::TerminalIdRequest& request, TerminalRegistry& registry) {
  if (auto sent = registry.signal(request.terminal_id, true); !sent) return failure(sent.error());
  return json::Value(json::Object{});
}

Answer handle_release_terminal(const olva::acp::TerminalIdRequest& request, TerminalRegistry& registry) {
  if (auto released = registry.release(request.terminal_id); !released) return failure(released.error());
  return json::Value(json::Object{});
}

void send_terminal_change(const EventSender& events, const std::string& id, const TerminalSnapshot& snapshot) {
  post(events, {SessionEvent::Terminal{TerminalReport{id, snapshot.output, snapshot.exit, snapshot.truncated}}});
}

}  // namespace olva::core::acp
