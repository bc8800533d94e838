#pragma once
// The entries through which the conversation host starts an agent: for this computer, for a pane
// still to come, or for another machine (whose agent folder is first resolved over ssh).

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "base/async/runtime.h"
#include "core/acp/launch.h"

namespace olva::core::acp {

/// The startup limit every entry gives the launch.
inline constexpr auto kAgentStartupLimit = std::chrono::seconds(90);

/// Starts a conversation's agent here (`machine` none: tools of this process's pane) or for
/// `machine` (an ssh destination) in `remote_folder` there (the login folder when none), where
/// the agent command reaches the agent itself.
base::async::Task<std::expected<RunningAgent, AgentStartError>> start_agent(
    SessionStart start, std::string command_line, std::string local_folder, std::optional<std::string> conversation,
    std::optional<std::string> machine, std::optional<std::string> remote_folder);

/// Starts an agent ahead of its pane, whose endpoint is known.
base::async::Task<std::expected<RunningAgent, AgentStartError>> start_agent_for_endpoint(
    std::string folder, std::filesystem::path endpoint, std::string command_line, std::optional<std::string> conversation);

/// The command run on the machine: "pwd -P", or "cd -- '<folder>' && ls -A . > /dev/null && pwd -P".
std::string remote_folder_command(const std::optional<std::string>& remote_folder);

/// The absolute path of the folder on `machine`, asked through `ssh` in batch mode within 90
/// seconds; the error's message names the machine and what went wrong.
base::async::Task<base::Result<std::string>> resolve_remote_agent_folder(std::string machine,
                                                                         std::optional<std::string> remote_folder);

}  // namespace olva::core::acp
