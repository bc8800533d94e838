#pragma once
// `olva agents sign-out` and `olva agents connect`: an agent account signed out, or signed in (or
// given an API key) with its steps shown on the console and the person's answers read from
// standard input; with `--json` the steps go to standard output as JSON lines.

#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "cli/dispatch/outcome.h"

namespace olva::cli::dispatch {

/// `<agent> [--connection <account>] [--remote <host>]`: a saved account is forgotten once signed out.
base::async::Task<Outcome> run_agents_sign_out(std::vector<std::string> words);

/// `<agent> [--connection <account>] [--remote <host>] [--api-key] [--new] [--json]`.
base::async::Task<Outcome> run_agents_connect(std::vector<std::string> words);

}  // namespace olva::cli::dispatch
