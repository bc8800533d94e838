#pragma once
// A files-root script run in a new terminal pane below the pane that asked: the script runs in a
// shell that stays open afterwards, so its output and exit status stay readable there.

#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.h"

namespace olva::wexel {

/// A word for sh in single quotes, every ' inside written '\''.
std::string sh_single_quoted(const std::string& value);

/// ["sh", "-c", text]: the text prints the machine, the folder and the command line (as they are),
/// runs the command line in a brace group, prints "Script exited with status <n>" and then
/// becomes the user's shell (`SHELL`, else /bin/sh).
std::vector<std::string> script_terminal_argv(const std::string& folder, const std::string& command);

/// Opens the pane (a "down" split of 0.5 off `target_pane_id`, running a shell, focused) in this
/// computer's session and starts the script's command line there, in `folder`. The answer for the
/// pane's asker: none when the pane opened ("ok"), else the message of its "error": the client's
/// own text when terminal support cannot be had, "Could not start the script: " and the failure's
/// text otherwise. The script's own exit is no failure of the run.
base::async::Task<std::optional<std::string>> run_script_in_pane(std::string folder, std::string command,
                                                                 std::string target_pane_id);

}  // namespace olva::wexel
