#pragma once
// Probes of an agent's command-line tool on this computer: one bounded run of the tool, and the
// newest published release of the two tools the system installs itself (Claude's and Codex's),
// from the npm registry.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/runtime.h"
#include "base/result.h"

namespace olva::core::agents {

/// A finished run of a tool: its exit code and everything it printed.
struct ToolRun {
  int exit_code = 0;
  std::string out;
  std::string err;
};

/// The npm package of an installable agent's tool ("claude", "codex"); none for any other id.
std::optional<std::string_view> agent_tool_package(std::string_view agent);
/// The variable that names an installable agent's tool (`CLAUDE_CODE_EXECUTABLE`, `CODEX_PATH`).
std::optional<std::string_view> agent_tool_variable(std::string_view agent);

/// Runs the tool once with the arguments, in the home folder, without `CLAUDECODE`, within 15
/// seconds: "The CLI could not start: <why>" or "The CLI check timed out. Try again or repair the
/// installation." otherwise. A non-zero exit code is a finished run.
base::async::Task<base::Result<ToolRun>> check_agent_cli(std::string program, std::vector<std::string> args);

/// The registry asked for releases: `OLVA_NPM_REGISTRY`, else the public npm registry.
std::string npm_registry_base();

/// The "version" of `<registry>/<package>/latest` as three numbers joined by dots, or the failure.
base::async::Task<base::Result<std::string>> npm_latest_version(std::string package);

/// The newest release of an installable agent's tool; none for other agents or when it cannot be learned.
base::async::Task<std::optional<std::string>> newest_agent_release(std::string agent);

}  // namespace olva::core::agents
