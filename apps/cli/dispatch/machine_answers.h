#pragma once
// The `agents` commands another computer runs here over SSH to read or change this machine's
// agent setup: `olva agents connections [--set <json> | --remove <name>]` (the list printed as
// one compact JSON array on one line) and `olva agents settings --pick-model <json>`.

#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "cli/dispatch/outcome.h"

namespace olva::cli::dispatch {

/// Runs the command on the words given after `connections`.
base::async::Task<Outcome> run_agents_connections(std::vector<std::string> words);

/// `olva agents settings --pick-model <json>`: the pick becomes the default for new chats here.
base::async::Task<Outcome> run_agents_settings(std::vector<std::string> words);

}  // namespace olva::cli::dispatch
