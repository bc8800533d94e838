#include "wexel/script_run.h"

#include "wexel/spaces.h"
#include "wexel/terminal_session.h"

namespace olva::wexel {

using base::async::Task;

std::string sh_single_quoted(const std::string& value) {
  std::string out = "'";
  for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> script_shell_command(const ScriptRun& script) {
  std::string text = "printf 'Machine: %s\\nWorking folder: %s\\nCommand: %s\\n\\n' \"$(uname -n)\" " +
                     sh_single_quoted(sh_single_quoted(script.folder)) + " " + sh_single_quoted(sh_single_quoted(script.command_line)) +
                     "\n{ " + script.command_line + "\n}\nstatus=$?\nprintf '\\nScript exited with status %s\\n' \"$status\"\n"
                     "exec \"${SHELL:-/bin/sh}\"";
  return {"sh", "-c", std::move(text)};
}

Task<std::optional<std::string>> run_script_in_pane(ScriptRun script, std::string target_pane_id) {
  auto client = co_await start_local_session_server();
  if (!client) co_return client.error().to_string();
  auto started = co_await start_pane_terminal(
      **client, TerminalSpec{script_shell_command(script), {}, script.folder, std::nullopt, "shell"});
  if (!started) co_return "Could not start the script: " + started.error().to_string();
  const Terminal terminal = std::move(*started);
  auto place = [target_pane_id, &terminal](Document& document) -> std::expected<void, WexelClientError> {
    auto added = add_pane_beside(document, target_pane_id, Placement::Below, 0.5f,
                                 PaneContent{std::nullopt, running_shows(PaneProgram("shell"), terminal)}, false);
    if (!added) return std::unexpected(WexelClientError::from_layout(std::move(added.error())));
    return {};
  };
  auto placed = co_await update_versioned_document(**client, place);
  if (!placed) {
    // A terminal no pane shows would run unseen: it goes with the failed placement.
    co_await end_wexel_terminal(**client, terminal.address);
    co_return "Could not start the script: " + placed.error().to_string();
  }
  co_await mark_terminal_placed(**client, terminal.address);
  co_return std::nullopt;
}

}  // namespace olva::wexel
