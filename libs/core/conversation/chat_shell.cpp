#include "core/conversation/chat_shell.h"

#include "base/text.h"
#include "core/common/errors.h"
#include "core/common/shell_words.h"

namespace olva::core::conversation {

std::string remote_shell_line(std::string_view command, std::optional<std::string_view> folder) {
  std::string line = folder ? "cd -- " + common::quote_shell_argument(*folder) : std::string("cd");
  line += " && exec \"${SHELL:-/bin/sh}\" -c ";
  line += common::quote_shell_argument(command);
  return line;
}

base::Result<PreparedRun> ssh_shell_run(std::string_view destination, std::string line) {
  if (destination.starts_with("wexel:"))
    return base::fail(common::error_from_text("Reconnect to this machine before running shell commands."));
  // A destination that ssh would read as an option could change what it runs.
  if (destination.empty() || destination.front() == '-')
    return base::fail(common::error_from_text("This machine's address cannot be used to run shell commands."));
  PreparedRun run;
  run.program = "ssh";
  run.arguments = {"-tt"};
  for (const char* option : {"BatchMode=yes", "StrictHostKeyChecking=yes", "ConnectTimeout=5",
                             "ServerAliveInterval=15", "ServerAliveCountMax=2", "ControlMaster=no",
                             "ControlPath=none", "LogLevel=ERROR"}) {
    run.arguments.emplace_back("-o");
    run.arguments.emplace_back(option);
  }
  run.arguments.emplace_back("--");
  run.arguments.emplace_back(destination);
  run.arguments.push_back(std::move(line));
  return run;
}

base::Result<PreparedRun> prepare_chat_shell_command(std::string_view command,
                                                     std::optional<std::string_view> folder,
                                                     std::optional<std::string_view> ssh_address) {
  std::string_view trimmed = base::trim_unicode_space(command);
  if (trimmed.empty()) return base::fail(common::error_from_text("there is no command to run"));
  if (ssh_address) return ssh_shell_run(*ssh_address, remote_shell_line(trimmed, folder));
  PreparedRun run;
  run.program = "/bin/sh";
  run.arguments = {"-c", std::string(trimmed)};
  if (folder) run.working_folder = std::string(*folder);
  return run;
}

}  // namespace olva::core::conversation
