#pragma once
// The top-level run of a parsed command line: hands the command to its handler, or opens the chat.

#include <string>

#include "base/async/runtime.h"
#include "cli/root.h"

namespace olva::cli {

/// What a command line names, for messages: "account status", "config", or "the chat".
std::string describe_command(const Cli& cli);

/// Runs the command to its end and gives the process's exit status: 0 when it finished, 1 when it
/// failed (after writing "olva: " and the error to standard error).
base::async::Task<int> run_top_level(Cli cli);

}  // namespace olva::cli
