#pragma once
// The configured agent command line read into the description of the agent's process, and the
// texts shown when a program cannot be started or ends badly.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/schema.h"
#include "base/async/child.h"
#include "base/result.h"

namespace olva::core::acp {

/// Reads an agent command line: trimmed; "{..." is a JSON server description; otherwise words by
/// POSIX shell rules, leading NAME=value words as environment entries, then the program and its
/// arguments; the name is the program's file name ("agent" when it has none). The error's message
/// is one of "Arguments cannot be empty", "No command found (only environment variables
/// provided)", "Failed to parse command: <why>" or "Failed to parse JSON: <why>".
base::Result<olva::acp::McpServer> read_agent_command(std::string_view command_line);

/// Splits text into words by POSIX shell rules (single and double quotes, backslash escapes);
/// "missing closing quote" when a quote is left open.
base::Result<std::vector<std::string>> split_shell_words(std::string_view text);

/// The text shown when `program` (of a command, or alone) could not be started with `error`:
/// "<name> is not installed on this computer" when a bare name is not on the search path (longer
/// for git, codex and claude), else "Could not run <name>: <error>".
std::string lookup_program_with_hint(std::string_view program, const base::Error& error);

/// An exit status as the agent messages show it: "exit code: 3", "exit code: 0x80000001" when the
/// code's top bit is set, "signal: 9" for a child ended by a signal.
std::string exit_status_text(const base::async::ExitStatus& status);

/// The folders of `PATH`, in order (none when it is unset).
std::vector<std::string> path_folders(const std::optional<std::string>& path);

/// Whether a bare program name is found in one of `folders` as an executable file.
std::optional<std::string> find_on_path(std::string_view name, const std::vector<std::string>& folders);

}  // namespace olva::core::acp
