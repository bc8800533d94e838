#pragma once
// The console's commands that change the workspace's panes through this computer's terminal
// session: `olva pane close` and `olva --split`.

#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "cli/commands/records.h"
#include "cli/dispatch/outcome.h"

namespace olva::cli::dispatch {

/// Ends the pane's program and takes the pane out of the layout; prints "Closed <pane>".
base::async::Task<Outcome> run_pane_close(std::string pane);

/// Opens a pane beside the one this runs in (right, or below), half its size and without taking
/// the focus, running this program with `arguments` in the current folder, and prints its id.
/// Text on standard input is the new conversation's first message.
base::async::Task<Outcome> run_split(std::vector<std::string> arguments, SplitSide side);

/// The text on standard input, none when it is a terminal or only white space; at most 16 MiB.
base::Result<std::optional<std::string>> read_split_brief(int fd);

}  // namespace olva::cli::dispatch
