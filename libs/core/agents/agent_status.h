#pragma once
// Where one catalogue agent stands on this computer before a person starts it: its tool, version
// and newest release, its protocol adapter, its sign-in, and whether the system can install or
// update it. Nothing is installed here and nothing fails outward: every problem is a field.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/async/runtime.h"
#include "base/json/record.h"
#include "core/agents/builtin_agents.h"

namespace olva::core::agents {

enum class CliState { Missing, Ready, Broken };
OLVA_JSON_ENUM(CliState, "Missing", "Ready", "Broken")
enum class UpdateState { Current, Available, Newer, Unknown };
OLVA_JSON_ENUM(UpdateState, "Current", "Available", "Newer", "Unknown")
enum class AuthState { SignedIn, SignedOut, AgentManaged, Unknown, Unavailable };
OLVA_JSON_ENUM(AuthState, "SignedIn", "SignedOut", "AgentManaged", "Unknown", "Unavailable")

/// One agent's standing on this computer.
struct LocalAgentStatus {
  std::string name;
  std::string label;
  CliState cli = CliState::Missing;
  std::optional<std::string> version;
  std::optional<std::string> latest;
  UpdateState update = UpdateState::Unknown;
  std::optional<std::string> cli_detail;
  bool adapter_ready = false;
  bool adapter_installable = false;
  std::optional<std::string> adapter_detail;
  AuthState auth = AuthState::Unavailable;
  bool ready = false;
  bool installable = false;
  std::string install_hint;
  std::string where_to_get;
};
OLVA_JSON_RECORD(LocalAgentStatus, name, label, cli, version, latest, update, cli_detail, adapter_ready,
                 adapter_installable, adapter_detail, auth, ready, installable, install_hint, where_to_get)

/// The adapter check: nothing when the agent's protocol adapter is ready, else what is missing.
/// Takes the row, whether its tool is one the system installs, the tool found and the adapter.
using AdapterCheck = std::function<base::async::Task<std::optional<std::string>>(
    const BuiltinAgent& row, bool system_installed, std::optional<std::filesystem::path> tool, std::string adapter)>;

/// The adapter check of a row whose adapter the system installs: the installed adapter (private
/// runtime, or the system's programs when agents come from the system) passes its trial.
base::async::Task<std::optional<std::string>> managed_adapter_check(const BuiltinAgent& row, bool system_installed,
                                                                    std::optional<std::filesystem::path> tool,
                                                                    std::string adapter);

/// The tool half of the status: `cli`, `version`, `cli_detail` and `auth`.
struct ToolStanding {
  CliState cli = CliState::Missing;
  std::optional<std::string> version;
  std::optional<std::string> cli_detail;
  AuthState auth = AuthState::Unavailable;
};
base::async::Task<ToolStanding> inspect_agent_cli(std::optional<std::filesystem::path> tool, bool system_installed,
                                                  std::string effective_id, const BuiltinAgent& row);

/// The row's status; the tool and adapter checks run together, the newest release beside them.
base::async::Task<LocalAgentStatus> local_agent_status(const BuiltinAgent& row,
                                                       AdapterCheck adapter_check = &managed_adapter_check);

}  // namespace olva::core::agents
