/*
 * Opens a command line in a new pane and keeps a shell there after it. The folder and the command
 * are quoted only for the printed heading; the group after it gets the command as it is, for sh to
 * parse.
 */
#include "wexel/script_run.h"

#include "wexel/placement.h"
#include "wexel/terminal_session.h"

namespace olva::wexel {

using base::async::Task;

std::string sh_single_quoted(const std::string& value) {
  std::string out = "'";
  // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
  for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> script_terminal_argv(const std::string& folder, const std::string& command) {
  // The brace group is no subshell, so a cd in the command still holds in the final shell.
  std::string text = "printf 'Machine: %s\\nWorking folder: %s\\nCommand: %s\\n\\n' \"$(uname -n)\" " +
                     sh_single_quoted(folder) + " " + sh_single_quoted(command) + "; { " + command +
                     "; }; printf '\\nScript exited with status %s\\n' \"$?\"; exec \"${SHELL:-/bin/sh}\"";
  return {"sh", "-c", std::move(text)};
}

Task<std::optional<std::string>> run_script_in_pane(std::string folder, std::string command,
                                                    std::string target_pane_id) {
  auto client = co_await start_local_session_server();
  if (!client) co_return client.error().to_string();
  TerminalSpec spec{script_terminal_argv(folder, command), {}, folder, std::nullopt, "shell"};
  auto opened = co_await open_pane_beside(**client, std::move(spec), target_pane_id, Placement::Below, 0.5f, false);
  if (!opened) co_return "Could not start the script: " + opened.error().to_string();
  co_return std::nullopt;
}

}  // namespace olva::wexel
