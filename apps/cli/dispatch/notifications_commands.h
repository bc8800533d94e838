#pragma once
// The `olva notifications` subcommands this build answers: `source --socket <path>`, which prints
// the terminal session's notification source.

#include <optional>
#include <string>

#include "cli/dispatch/outcome.h"

namespace olva::cli::dispatch {

/// `notifications source --socket <path>`: prints the session's source and a line feed.
Outcome run_notifications_source(const std::optional<std::string>& socket);

}  // namespace olva::cli::dispatch
