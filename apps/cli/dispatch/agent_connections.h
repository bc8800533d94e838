#pragma once
// `olva agents connections [--set <json> | --remove <name>]`: this computer's saved agent
// connections, as another machine asks for them over SSH (one compact JSON array on one line).

#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "cli/dispatch/outcome.h"

namespace olva::cli::dispatch {

/// Runs the command on the words given after `connections`.
base::async::Task<Outcome> run_agents_connections(std::vector<std::string> words);

}  // namespace olva::cli::dispatch
