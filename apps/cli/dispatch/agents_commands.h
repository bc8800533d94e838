#pragma once
// The `olva agents` subcommands this build answers from the agents concern: `exec` (an agent's own
// program, or its protocol adapter, in the foreground), `accounts`, `usage` and `prepare`.
// Until the command grammar gives them their records they read the words after the subcommand.

#include <optional>
#include <string>
#include <vector>

#include "base/async/child.h"
#include "base/async/runtime.h"
#include "cli/dispatch/outcome.h"
#include "core/agents/usage.h"

namespace olva::cli::dispatch {

/// What `olva agents exec` is given.
struct AgentExecArgs {
  std::string name;
  std::vector<std::string> args;
  std::optional<std::string> connection;
  std::optional<std::string> cwd;
  bool adapter = false;
};

/// `<name> [args...] [--adapter] [--connection <id>] [--cwd <folder>]`; after "--" every word is an
/// argument.
base::Result<AgentExecArgs> read_agent_exec_words(const std::vector<std::string>& words);

/// The process `olva agents exec` runs, prepared but not started.
base::async::Task<base::Result<base::async::Command>> prepare_agent_exec(AgentExecArgs args);

/// Runs the command with the console's standard streams (and its terminal, when it has one) and
/// has the console program end with its exit code.
base::async::Task<Outcome> run_to_exit(base::async::Command command);

/// The exit code a finished foreground program asked the console program to end with.
void request_exit_code(int code);
std::optional<int> requested_exit_code();

/// `olva agents exec`: runs the prepared program and ends with its exit code.
base::async::Task<Outcome> run_agent_exec(AgentExecArgs args);
base::async::Task<Outcome> run_agents_exec(std::vector<std::string> words);

/// `olva agents accounts <agent> [--json]`.
base::async::Task<Outcome> run_agent_accounts(std::string agent, bool json);
base::async::Task<Outcome> run_agents_accounts(std::vector<std::string> words);

/// `olva agents prepare <agent>`: installs or updates the agent's tool (progress on standard error),
/// then makes its adapter ready.
base::async::Task<Outcome> run_agent_prepare(std::string agent);
base::async::Task<Outcome> run_agents_prepare(std::vector<std::string> words);

/// `olva runtime --agent <id>`: the adapter in the foreground; for `olva-ai` the managed AI local
/// connection, which needs this computer's signed-in account.
base::async::Task<Outcome> run_runtime_agent(std::string id);

/// `olva agents usage <agent> [--connection <id>] [--json]`: one reading within 20 seconds; when it
/// fails, the last good one is handed out again, marked stale.
base::async::Task<Outcome> run_agent_usage(std::string agent, std::optional<std::string> connection, bool json);
base::async::Task<Outcome> run_agents_usage(std::vector<std::string> words);

/// The usage snapshot as a person reads it.
std::string usage_text(const core::agents::UsageSnapshot& snapshot);

}  // namespace olva::cli::dispatch
