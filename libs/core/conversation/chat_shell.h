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

}  // namespace olva::core::conversation
