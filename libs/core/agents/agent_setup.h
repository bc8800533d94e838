#pragma once
// Installing or updating Claude's or Codex's command-line tool for the user, without a terminal.
// What runs is never a downloaded script: a missing tool is installed from the vendor's npm
// package at the release the registry names (pinned, never "latest"), into the system's own tool
// folder; a present tool is asked to update itself.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async/child.h"
#include "base/async/runtime.h"
#include "base/result.h"
#include "core/agents/builtin_agents.h"
#include "core/agents/machine_query.h"
#include "core/agents/program_commands.h"

namespace olva::core::agents {

/// An installable agent's tool: the value of its variable when set (a path, or a name looked up),
/// else its id, along the agent program search path.
std::optional<std::filesystem::path> agent_launch_override_var(std::string_view agent);

/// The row of an agent whose tool the system installs ("olva-ai" gives Codex's); else "Unknown
/// agent" or "Install <label> using <guide>".
base::Result<const BuiltinAgent*> find_installable_agent(std::string_view agent);

/// Whether Nix owns the program (outside NixOS: it lies under /nix/store).
bool nix_manages_program(const std::optional<std::filesystem::path>& program);

/// A finished set-up command: its exit code and the last non-blank line of its standard error.
struct SetupRun {
  int exit_code = 0;
  std::optional<std::string> last_error_line;
};

/// Runs an installer or updater: standard output lines (without a leading "==> ") shown as
/// progress, the last error line kept.
base::async::Task<base::Result<SetupRun>> run_setup_command(base::async::Command command, ProgressSink progress);

/// Makes the agent's protocol adapter ready once its tool is in place.
using EnsureAgentSupport = std::function<base::async::Task<base::Result<void>>(std::string adapter)>;

/// Installs or updates the agent's tool, then makes its adapter ready. One set-up at a time per process.
base::async::Task<base::Result<void>> setup_agent_cli(std::string agent, ProgressSink progress,
                                                      EnsureAgentSupport ensure_support,
                                                      std::chrono::seconds limit = std::chrono::seconds(300));

/// Asks a machine to do the same (`olva agents prepare <agent>`).
base::async::Task<base::Result<void>> prepare_agent_on_machine(std::string machine, std::string agent,
                                                               ProgressSink progress = {});

}  // namespace olva::core::agents
