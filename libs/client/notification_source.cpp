/*
 * Derives a session's folder from its socket path and keeps a random source there, made on first
 * request and returned unchanged later. The folders are created before the lock because the lock
 * file lives inside them, and both the read and the write happen while the lock is held.
 */
#include "client/notification_source.h"

#include <sys/random.h>

#include <chrono>

#include "base/fs.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "base/text.h"

namespace olva::client {

namespace fs = std::filesystem;

namespace {

bool all_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

fs::path notification_source_folder(std::string_view socket) {
  const auto digest = base::sha256(socket);
  return base::olva_home() / "notifications" / base::to_hex(digest);
}

base::Result<std::string> notification_source(std::string_view socket) {
  const fs::path folder = notification_source_folder(socket);
  OLVA_TRY(base::ensure_private_dir(folder.parent_path()));
  OLVA_TRY(base::ensure_private_dir(folder));
  // Two sessions' first publishers may ask at once: one makes the source, the other reads it.
  auto lock = OLVA_TRY(base::FileLock::acquire(folder / "source.lock", std::chrono::seconds(10)));
  // Reading before taking the lock would let two callers both find nothing and each store a
  // different source.
  auto stored = OLVA_TRY(base::read_file_if_exists(folder / "source"));
  if (stored) {
    std::string_view text = base::trim_unicode_space(*stored);
    // Digits of either case are accepted and returned as stored, without being lowered.
    if (text.size() == 64 && all_hex(text)) return std::string(text);
    if (text.size() == 64) return base::fail(base::ErrorKind::parse, "Notification source is invalid");
  }
  // Each byte becomes two digits, so 32 bytes give the 64 that the check above expects.
  unsigned char bytes[32];
  // A short count is treated as a failure too, so a partly filled buffer is never used.
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    return base::fail(base::os_error("Could not draw a notification source"));
  std::string source = base::to_hex(std::span<const std::uint8_t>(bytes, sizeof bytes));
  base::AtomicWriteOptions options;
  options.mode = 0600;
  OLVA_TRY(base::write_file_atomic(folder / "source", source, options));
  return source;
}

}  // namespace olva::client
