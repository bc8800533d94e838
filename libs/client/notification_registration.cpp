/*
 * Keeps one JSON registration per server and account in a folder derived from the session's
 * socket, and turns those files into a health list. Storing computes the path, creates the
 * folders, serialises and then writes; the health reader walks the same folder, parses each
 * registration and looks beside it for a status file with the same stem. Both sides agree only
 * through the folder name and the extensions, so a change to either would leave stored files
 * unfound.
 */
#include "client/notification_registration.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "client/notification_source.h"

namespace olva::client {

namespace fs = std::filesystem;

base::Result<std::string> registration_json(const Registration& registration) {
  if (!base::is_valid_utf8(registration.socket))
    return base::fail(base::ErrorKind::invalid_input, "path contains invalid UTF-8 characters");
  return base::json::write(registration);
}

base::Result<Registration> read_registration(std::string_view bytes) {
  return base::json::read<Registration>(bytes);
}

// Hashing gives a fixed-length name whatever characters the server and account contain, and the
// same pair maps to the same file, so storing again replaces it.
fs::path registration_file(const Registration& registration) {
  return notification_source_folder(registration.socket) /
         (base::sha256_hex(registration.server + ":" + registration.account) + ".json");
}

base::Result<fs::path> store_registration(const Registration& registration) {
  const fs::path file = registration_file(registration);
  // Both folder levels must exist before the write, which is told not to create parents.
  OLVA_TRY(base::ensure_private_dir(file.parent_path().parent_path()));
  OLVA_TRY(base::ensure_private_dir(file.parent_path()));
  auto bytes = OLVA_TRY(registration_json(registration));
  // The file holds the publisher's token: owner-only, and never seen half written.
  OLVA_TRY(base::write_file_atomic(file, bytes, {.mode = 0600, .create_parents = false}));
  return file;
}

fs::path publisher_sibling(const fs::path& config, std::string_view extension) {
  fs::path out = config;
  out.replace_extension(std::string(extension));
  return out;
}

base::Result<std::vector<Health>> read_publisher_health(std::string_view socket, std::int64_t now_micros) {
  const fs::path folder = notification_source_folder(socket);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<Health>{};
  if (ec) return base::fail(base::ErrorKind::io, folder.string() + ": " + ec.message());
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // The session folder also holds the source, lock and status files; the extension keeps them
    // out.
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  // A failed increment makes the iterator equal to the end, so the loop just stops and the error
  // has to be looked for here.
  if (ec) return base::fail(base::ErrorKind::io, folder.string() + ": " + ec.message());
  std::sort(files.begin(), files.end());
  std::vector<Health> out;
  for (const fs::path& file : files) {
    // A registration that cannot be read fails the whole call, while a bad status file only marks
    // its own entry.
    auto bytes = OLVA_TRY(base::read_file(file));
    auto registration = OLVA_TRY(read_registration(bytes));
    Health health{registration.account, registration.server, std::nullopt};
    auto status_text = base::read_file(publisher_sibling(file, "status"));
    base::Result<PublisherStatus> status = status_text ? base::json::read<PublisherStatus>(*status_text)
                                                       : std::unexpected(status_text.error());
    // Silence outranks the error the publisher last wrote: an age of 30,000,000 microseconds
    // already counts as silent, 29,999,999 does not.
    if (!status)
      health.error = "No phone notification status: " + status.error().message;
    else if (now_micros - status->checked_at >= kPublisherSilenceMicros)
      health.error = "The phone notification service is not responding";
    else
      health.error = status->error;
    out.push_back(std::move(health));
  }
  return out;
}

std::int64_t unix_micros_now() {
  auto since = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return since < 1 ? 1 : since;
}

}  // namespace olva::client
