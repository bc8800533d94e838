/*
 * Implements the `notifications` commands: naming a session's source, showing the publisher's
 * health, installing the publisher as a user service and running it. Install and run form a pair:
 * install stores the registration read from standard input and sets up a service whose arguments
 * are `notifications run --config` with the stored file, and run hands that path to the publisher.
 * Errors from the lower layers become command errors with their kind and message kept.
 */
#include "cli/dispatch/notifications_commands.h"

#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "cli/dispatch/answered.h"
#include "cli/dispatch/notification_publisher.h"
#include "client/notification_source.h"
#include "wexel/endpoint.h"

namespace olva::cli::dispatch {

namespace {

CommandError command_error(const base::Error& e) { return CommandError(e.kind, e.message); }

// Reads until end of input, starting a read again when a signal interrupts it. Empty input gives
// an empty string and is left to the parser to judge.
base::Result<std::string> read_standard_input() {
  std::string out;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::os_error("Could not read the registration"));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

Outcome run_notifications_source(const std::optional<std::string>& socket) {
  if (!socket) return std::unexpected(CommandError(base::ErrorKind::invalid_input, "Name the session's socket: --socket <path>"));
  auto source = client::notification_source(*socket);
  if (!source) return std::unexpected(CommandError(source.error().kind, source.error().message));
  return print(*source + "\n");
}

Outcome run_notifications_status(const std::optional<std::string>& socket) {
  std::string path;
  if (socket) {
    path = *socket;
  } else {
    auto endpoint = wexel::wexel_endpoint_path();
    if (!endpoint) return std::unexpected(command_error(endpoint.error()));
    path = endpoint->string();
  }
  auto health = client::read_publisher_health(path, client::unix_micros_now());
  if (!health) return std::unexpected(command_error(health.error()));
  return print(base::json::write_pretty(*health) + "\n");
}

// The registration is stored first because the service's arguments need the path of the file. When
// the service would stop at logout the caller gets a failure, though by then the file is stored
// and the service installed.
base::Result<std::filesystem::path> install_notification_publisher(const client::Registration& registration,
                                                                   core::pane::UserServiceManager& services) {
  auto file = OLVA_TRY(client::store_registration(registration));
  const std::string file_text = base::valid_utf8(file.string());
  // The name is derived from the path, so the same file gives the same service again and different
  // files get different ones. The first 24 hex digits (96 bits) of the digest keep the name short
  // and free of path characters.
  core::pane::UserService service{"com.olva.notifications." + base::sha256_hex(file_text).substr(0, 24),
                                  "Olva agent notifications",
                                  {"notifications", "run", "--config", file_text}};
  bool stops_at_logout = OLVA_TRY(services.install_user_service(service));
  if (stops_at_logout)
    return base::fail(base::ErrorKind::unavailable,
                      "Enable user lingering in this machine configuration so phone notifications continue after logout.");
  return file;
}

Outcome run_notifications_install() {
  auto input = read_standard_input();
  if (!input) return std::unexpected(command_error(input.error()));
  auto registration = client::read_registration(*input);
  if (!registration) return std::unexpected(command_error(registration.error()));
  auto file = install_notification_publisher(*registration, core::pane::system_user_services());
  if (!file) return std::unexpected(command_error(file.error()));
  return print("");
}

}  // namespace olva::cli::dispatch

namespace olva::cli::dispatch {

base::async::Task<Outcome> run_notifications_publisher(std::vector<std::string> words) {
  std::optional<std::string> config;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Accepts the value as the next word or after an equals sign; "--config=" is 9 characters, so
    // "--config=/a/b" gives "/a/b". The last one given wins, other words are passed over, and a
    // final --config with no value sets nothing.
    if (words[i] == "--config" && i + 1 < words.size()) config = words[i + 1];
    else if (words[i].starts_with("--config=")) config = words[i].substr(9);
  }
  if (!config) co_return std::unexpected(CommandError(base::ErrorKind::invalid_input, "Name the publisher's configuration: --config <path>"));
  auto ran = co_await run_notification_publisher(*config);
  if (!ran) co_return std::unexpected(command_error(ran.error()));
  co_return print("");
}

}  // namespace olva::cli::dispatch
