#include "cli/dispatch/notifications_commands.h"

#include "cli/dispatch/answered.h"
#include "client/notification_source.h"

namespace olva::cli::dispatch {

Outcome run_notifications_source(const std::optional<std::string>& socket) {
  if (!socket) return std::unexpected(CommandError(base::ErrorKind::invalid_input, "Name the session's socket: --socket <path>"));
  auto source = client::notification_source(*socket);
  if (!source) return std::unexpected(CommandError(source.error().kind, source.error().message));
  return print(*source + "\n");
}

}  // namespace olva::cli::dispatch
