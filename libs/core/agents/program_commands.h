#pragma once
// How every agent program, adapter and installer this computer starts is found and prepared: the
// folders searched, the lookup of a program in them, and the process commands of agent programs
// and installers (no `CLAUDECODE` inherited; the child ends when its handle is dropped).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/child.h"
#include "base/async/runtime.h"
#include "base/result.h"

namespace olva::core::agents {

/// A program path and the arguments that come before any of the caller's.
struct ProgramCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};

/// Where the system installs agent tools: `<data folder>/agent-tools` (their programs in `bin`).
std::filesystem::path agent_tools_prefix();

/// The folders agent programs are looked up in: the `PATH` entries, then the system's tool folder.
std::vector<std::filesystem::path> agent_program_search_path();

/// The folders searched for outside programs: `XDG_BIN_HOME`, the data folder's `node/bin`, the
/// package managers' folders, then `PATH`; a folder equal to the one before it is dropped.
std::vector<std::filesystem::path> tool_search_dirs();

/// A name holding "/" is a path, found when it names a file that is not a folder; a bare name is
/// looked for in the folders in order.
std::optional<std::filesystem::path> find_program_in_dirs(std::string_view name,
                                                          const std::vector<std::filesystem::path>& folders);

/// `find_program_in_dirs` over the folders of this process's `PATH` (none when it is unset).
std::optional<std::filesystem::path> find_program_in_path(std::string_view name);

/// The folders joined for a child's `PATH`; none when a folder holds the separator.
std::optional<std::string> join_search_path(const std::vector<std::filesystem::path>& folders);

/// The program and its leading arguments, without `CLAUDECODE`; a program that runs by itself (no
/// leading arguments) also gets `PATH` set to the agent program search path.
base::async::Command agent_cli_command(const ProgramCommand& program);

/// An installer: without `CLAUDECODE`, in the home folder (else the temporary folder), with `PATH`
/// set to the tool search folders. The caller adds the arguments.
base::async::Command agent_installer_command(std::string program);

/// Starts the command; while its program file is still open for writing (just installed), waits
/// 20 milliseconds and tries again, at most 25 more times.
base::async::Task<base::Result<base::async::Child>> spawn_retrying_busy(base::async::Command command);

/// Agents come from the system's own programs rather than the private runtime: on NixOS, or when
/// `OLVA_SYSTEM_AGENTS` is "1".
bool system_agents_mode();

/// The variable through which an adapter ("codex-acp", "claude-agent-acp") is told its agent's
/// tool (`CODEX_PATH`, `CLAUDE_CODE_EXECUTABLE`); none for any other program.
std::optional<std::string_view> adapter_tool_variable(std::string_view adapter);

}  // namespace olva::core::agents
