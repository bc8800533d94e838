#pragma once
// The `olva notifications` subcommands this build answers: `source --socket <path>`, which prints
// the terminal session's notification source; `status [--socket <path>]`, the health of every
// publisher of the session; and `install`, which stores a registration read from standard input
// and installs the user service that runs its publisher.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "base/result.h"
#include "cli/dispatch/outcome.h"
#include "client/notification_registration.h"
#include "core/pane/tasks/user_service.h"

namespace olva::cli::dispatch {

/// `notifications source --socket <path>`: prints the session's source and a line feed.
Outcome run_notifications_source(const std::optional<std::string>& socket);

/// `notifications status [--socket <path>]`: the `Health` list as pretty JSON and a line feed;
/// without a socket, that of this process's terminal session.
Outcome run_notifications_status(const std::optional<std::string>& socket);

/// Stores the registration and installs "com.olva.notifications.<24 hex>" running
/// `notifications run --config <file>`; gives the file. Lingering off is an error (the file and
/// service stay).
base::Result<std::filesystem::path> install_notification_publisher(const client::Registration& registration,
                                                                   core::pane::UserServiceManager& services);

/// `notifications install`: the registration is the whole of standard input; prints nothing.
Outcome run_notifications_install();

}  // namespace olva::cli::dispatch

namespace olva::cli::dispatch {

/// `notifications run --config <file>`: the publisher of that registration, for the life of the process.
base::async::Task<Outcome> run_notifications_publisher(std::vector<std::string> words);

}  // namespace olva::cli::dispatch
