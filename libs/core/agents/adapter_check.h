#pragma once
// The trial that proves agent support works: the agent's own tool answers "--version", and the
// adapter starts, takes the protocol's `initialize` and answers it with protocol version 1. The
// adapter is always ended again; nothing of the trial stays behind.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/child.h"
#include "base/async/runtime.h"
#include "base/result.h"
#include "core/agents/builtin_agents.h"
#include "core/agents/program_commands.h"

namespace olva::core::agents {

/// The one `initialize` line the trial writes (145 bytes with its line feed).
std::string_view acp_initialize_line();

/// Writes `initialize` and reads lines until the answer with id 1: protocol version 1 succeeds;
/// any other answer is "Agent support refused ACP initialization: <answer>"; output that ends
/// first is "Agent support exited before completing its ACP handshake". The input stays open.
base::async::Task<base::Result<void>> acp_initialize_handshake(base::async::Child::Pipe& input,
                                                              base::async::Child::Pipe& output);

/// The last 16 lines (each cut to 1000 characters) an adapter wrote to its error output.
struct ErrorTail;
std::shared_ptr<ErrorTail> make_error_tail();
/// Reads the stream to its end (or a failed read) into the tail.
base::async::Task<void> collect_error_tail(base::async::Child::Pipe error, std::shared_ptr<ErrorTail> tail);
/// The kept lines joined with "\n"; whether the stream has ended.
std::string error_tail_text(const ErrorTail& tail);
bool error_tail_done(const ErrorTail& tail);

/// The trial of a prepared adapter command (consumed): start, handshake within 20 seconds, end.
base::async::Task<base::Result<void>> check_agent_support(base::async::Command command);

/// The agent's tool behind a managed adapter: the explicit path, else its override variable or
/// the search folders.
base::Result<std::filesystem::path> agent_cli_program(std::string_view adapter,
                                                      const std::optional<std::filesystem::path>& program);

/// The managed adapter's process command (not started) with its agent's tool in the adapter's variable.
base::Result<base::async::Command> managed_adapter_command(const ProgramCommand& adapter_program,
                                                           std::string_view adapter,
                                                           const std::optional<std::filesystem::path>& program);

/// The agent's tool answers "--version" with exit code 0.
base::async::Task<base::Result<void>> check_agent_cli_version(std::string adapter,
                                                             std::optional<std::filesystem::path> program);

/// The managed adapter's trial, without `CODEX_CONFIG`, `DEFAULT_AUTH_REQUEST` and `MODEL_PROVIDER`.
base::async::Task<base::Result<void>> check_adapter_support(ProgramCommand adapter_program, std::string adapter,
                                                           std::optional<std::filesystem::path> program);

/// The version check, then (only when it passes) the adapter's trial.
base::async::Task<base::Result<void>> check_installed_agent(ProgramCommand adapter_program, std::string adapter);

/// Whether a catalogue agent can be reached over the protocol: a managed adapter must be installed
/// and pass `check_installed_agent`; any other row's protocol program (found at `program_path`)
/// must pass the trial with its arguments and environment prefix.
base::async::Task<base::Result<void>> check_agent_acp_support(bool managed, const BuiltinAgent& row,
                                                             std::optional<std::filesystem::path> program_path,
                                                             std::string adapter);

}  // namespace olva::core::agents
