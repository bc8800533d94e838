#pragma once
// The built-in agent catalogue: the agents this system knows how to start, with the command that
// speaks the agent protocol, the agent's own program and where to learn how to install it. The
// table is fixed in the program; the lookups depend on the id alone.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace olva::core::agents {

/// One row of the built-in catalogue.
struct BuiltinAgent {
  std::string_view id;
  std::string_view label;
  /// `KEY=VALUE ` words put before the command (mostly empty).
  std::string_view env_prefix;
  /// The program that speaks the agent protocol.
  std::string_view acp_command;
  /// The agent's own command-line program.
  std::string_view cli_program;
  /// Arguments of the protocol command, with shell quoting (may be empty).
  std::string_view acp_args;
  /// The agent's installation or setup guide.
  std::string_view docs_url;
  std::string_view description;
  /// The system installs and checks this agent's protocol adapter itself (Claude and Codex).
  bool managed_adapter = false;
};

/// The 20 rows, in catalogue order.
std::span<const BuiltinAgent> builtin_agents();

/// The row whose id equals `id` byte for byte.
const BuiltinAgent* find_builtin_agent(std::string_view id);

/// The row's display name, or `id` itself (the caller's text) when no row has that id.
std::string_view agent_display_name(std::string_view id);

/// The row's documentation link; none when no row has that id. Also the test whether an id names
/// a built-in agent.
std::optional<std::string_view> find_catalogue_agent(std::string_view id);

/// The command line that starts the row's agent: the environment prefix, the protocol command and
/// its arguments.
std::string builtin_command_line(const BuiltinAgent& row);

/// What an agent name resolves to when a pane starts it.
struct AgentLaunchRecord {
  std::string id;
  std::string label;
  std::string command_line;
};

/// An agent name resolved for launch: from the `[agents]` table of the settings (name -> command
/// line) when the name is a key there, else the built-in row with that id, else, when the name
/// holds a space, a custom agent whose command line is the name itself; otherwise none.
std::optional<AgentLaunchRecord> resolve_agent_name(std::string_view name,
                                                    const std::map<std::string, std::string>& configured);

/// The `[agents]` table of a settings text as name -> command line; entries that are not texts,
/// and a text that is not TOML, give nothing.
std::map<std::string, std::string> agents_table_of(const std::string& settings_text);

}  // namespace olva::core::agents
