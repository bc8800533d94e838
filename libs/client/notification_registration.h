#pragma once
// What a phone notification publisher needs to report one terminal session for one account (its
// `Registration`), where it is stored, the status file the publisher keeps beside it, and the
// health of every publisher of a session as `olva notifications status` reports it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"

namespace olva::client {

/// The publisher's configuration. `token` is the publisher's bearer credential: it is only ever
/// stored in files readable by their owner and never printed.
struct Registration {
  std::string source;
  std::string server;
  std::string account;
  std::string token;
  std::string socket;
};
OLVA_JSON_RECORD(Registration, source, server, account, token, socket)

/// What the publisher last found: `error` none after a good pass; `checked_at` in microseconds
/// since the Unix epoch.
struct PublisherStatus {
  std::optional<std::string> error;
  std::int64_t checked_at = 0;
};
OLVA_JSON_RECORD(PublisherStatus, error, checked_at)

/// The state of phone notifications for one account; `error` none when they work.
struct Health {
  std::string account;
  std::string server;
  std::optional<std::string> error;
};
OLVA_JSON_RECORD(Health, account, server, error)

/// The compact JSON of a registration; "path contains invalid UTF-8 characters" for such a socket.
base::Result<std::string> registration_json(const Registration& registration);

/// One registration object; only white space may follow it.
base::Result<Registration> read_registration(std::string_view bytes);

/// `<session's notification folder>/<sha256 of "server:account">.json`.
std::filesystem::path registration_file(const Registration& registration);

/// Writes the registration to its file (owner-only folder and file, replaced whole); gives the path.
base::Result<std::filesystem::path> store_registration(const Registration& registration);

/// The configuration path with its extension replaced (or added): "lock" and "status" siblings.
std::filesystem::path publisher_sibling(const std::filesystem::path& config, std::string_view extension);

/// A status older than this (microseconds) means the publisher is not responding.
inline constexpr std::int64_t kPublisherSilenceMicros = 30'000'000;

/// One `Health` per registration of the session's socket, in file-name order; none when the
/// session has no notification folder. `now_micros` is the time the statuses are judged against.
base::Result<std::vector<Health>> read_publisher_health(std::string_view socket, std::int64_t now_micros);

/// Microseconds since the Unix epoch; 1 for a clock that reads before it.
std::int64_t unix_micros_now();

}  // namespace olva::client
