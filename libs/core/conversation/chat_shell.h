#pragma once
// The run behind a shell command typed into a chat: on this computer through the user's shell, or
// over ssh in the chat's working folder on the machine the chat's agent runs on.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace olva::core::conversation {

/// A prepared program run for the conversation host's runner.
struct PreparedRun {
  std::size_t output_limit = 65536;
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;  // always empty here
  std::optional<std::string> working_folder;
  bool interactive = false;  // always false here
};

/// The remote shell line: `cd -- '<folder>'` (or `cd`) `&& exec "${SHELL:-/bin/sh}" -c '<command>'`.
std::string remote_shell_line(std::string_view command, std::optional<std::string_view> folder);

/// The ssh run of a remote line: batch mode, strict host keys, short time-outs, no shared
/// connection, `--` before the destination. Refuses terminal-session targets ("wexel:...") and
/// destinations that begin with "-".
base::Result<PreparedRun> ssh_shell_run(std::string_view destination, std::string line);

/// Prepares a chat's shell command. The command is trimmed; nothing left gives "there is no command
/// to run". Without an address it runs here through `/bin/sh -c` in the folder given.
base::Result<PreparedRun> prepare_chat_shell_command(std::string_view command,
                                                     std::optional<std::string_view> folder,
                                                     std::optional<std::string_view> ssh_address);

/// The arguments that make a shell run a command text: fish and nu without their configuration,
/// pwsh with the command encoded (UTF-16LE, Base64), any other shell "-c".
std::vector<std::string> shell_arguments(std::string_view shell, std::string_view command);

/// The shell program on this computer: the tool folders given (the search folders of outside
/// programs, `PATH` first), then ~/.cargo/bin and the usual system folders; "pwsh" also tries
/// "powershell". Folders (and links to folders) are skipped.
std::optional<std::string> find_shell_program(std::string_view shell, const std::vector<std::string>& tool_dirs);

/// The one command that runs a program with arguments in a folder (or the home folder) on a POSIX
/// machine whatever its login shell: the script travels Base64-encoded into /bin/sh.
base::Result<PreparedRun> remote_shell_command(std::string_view program, const std::vector<std::string>& arguments,
                                               std::optional<std::string_view> folder, std::string_view machine);

/// The shell a code block's language tag names ("sh", "bash", "zsh", "ksh", "fish", "nu", "pwsh").
std::optional<std::string> code_block_shell(std::string_view tag);

/// Where a chat runs its commands: its folder, and for a remote chat its machine and the working
/// folder the remote side last reported (never reported; reported as none; a path).
struct ChatPlace {
  std::string folder;
  std::optional<std::string> machine;
  std::optional<std::optional<std::string>> remote_folder;
};

/// A shell and its arguments placed for the chat: here with the shell found on this computer (or
/// its bare name), in the chat's folder; on the remote chat's machine in its reported folder.
base::Result<PreparedRun> shell_run_for_chat(std::string_view shell, std::vector<std::string> arguments,
                                             const ChatPlace& place, const std::vector<std::string>& tool_dirs);

/// A code block the person runs: a supported shell tag and a command that is not blank and holds no
/// NUL byte.
base::Result<PreparedRun> code_block_run(std::string_view tag, std::string_view code, const ChatPlace& place,
                                         const std::vector<std::string>& tool_dirs);

}  // namespace olva::core::conversation
