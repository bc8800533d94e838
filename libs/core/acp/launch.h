#pragma once
// Launching one agent program as an agent protocol peer for a conversation: its process
// description from the configured command line, what it needs in its environment, its tool
// servers, and the connection task; then waiting, within the startup limit, for its session.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acp/schema.h"
#include "base/async/runtime.h"
#include "base/async/task_set.h"
#include "base/result.h"
#include "core/acp/agent_events.h"
#include "core/acp/start_error.h"

namespace olva::core::acp {

/// Where the agent runs and where its tools are served.
struct LaunchPlace {
  /// Here, with the tools of this process's own pane.
  struct OwnPane {};
  /// Here, for a pane to come whose endpoint is known.
  struct AtEndpoint {
    std::filesystem::path endpoint;
  };
  /// On another machine, through its own (ssh) command line; no tools. Its files are copied to
  /// `machine` (the ssh destination) when it is named.
  struct Remote {
    std::string machine;
  };
  std::variant<OwnPane, AtEndpoint, Remote> value;
};

/// One launch request.
struct AgentLaunch {
  LaunchPlace place;
  std::string folder;
  SessionStart start;
  std::chrono::nanoseconds startup_limit = std::chrono::seconds(90);
  std::string command_line;
  std::optional<std::string> conversation;
};

/// A started agent as the conversation host keeps it. Its connection task (the agent's process
/// and the driver) lives until the session is closed (Close, or every command sender dropped)
/// or the agent ends; dropping the RunningAgent ends it at once, killing the agent.
struct RunningAgent {
  std::unique_ptr<base::async::TaskSet> connection;  // first: ends last, after the channels
  std::string session_id;
  bool resumed = false;
  bool forkable = false;
  CommandSender commands;
  EventReceiver events;
};

/// Whether the command line names the Claude adapter ("claude-agent-acp" or "--adapter claude").
bool is_claude_adapter_command(std::string_view command_line);

/// For an `ssh ... -- HOST COMMAND` description: COMMAND becomes "export OLVA_RELAY_CLIENT=1
/// [OLVA_PANE_ID='<id>']; COMMAND". Anything else is left as it is.
void set_remote_pane_id(olva::acp::McpServer& server, const std::optional<std::string>& pane_id);

/// Sets `name` in a stdio description: every entry of that name removed, one added at the end.
void set_env(olva::acp::McpServer& server, std::string_view name, std::string value);

/// The last value of `name` among a stdio description's entries.
std::optional<std::string> env_value(const olva::acp::McpServer& server, std::string_view name);

/// For a Codex-based agent, `CODEX_CONFIG` (the description's own, else this process's) with
/// "allow_login_shell" set to false and the terminal-session and pane variables of this process
/// passed to its shell environment.
std::expected<olva::acp::McpServer, AgentStartError> apply_codex_config(olva::acp::McpServer server);

/// The saved API key file of an agent that keeps one: `<home>/.olva/agent-keys/<agent>`.
base::Result<std::filesystem::path> agent_key_path(std::string_view agent);

/// The saved key for a Gemini-reading agent program (gemini, agy_acp_server), unless this process
/// has `GEMINI_API_KEY` or `GOOGLE_API_KEY` set; none when no key is saved. The file's whole text
/// is the key.
base::Result<std::optional<std::string>> saved_agent_api_key(const std::filesystem::path& program);

/// The `PATH` for an agent: the folder of `program` (when given) and then `folders`, joined by ':';
/// none when there is nothing to join or a folder holds a ':'.
std::optional<std::string> agent_path_value(const std::optional<std::filesystem::path>& program,
                                            const std::vector<std::string>& folders);

/// The pane id this process belongs to, worked out once (the terminal-session server's answer or
/// `OLVA_PANE_ID`).
std::optional<std::string> find_own_pane_id();

/// Launches the agent and waits for its session (see the top of this header).
base::async::Task<std::expected<RunningAgent, AgentStartError>> launch_acp_agent(AgentLaunch launch);

}  // namespace olva::core::acp
