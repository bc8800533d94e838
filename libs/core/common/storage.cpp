/*
 * Helpers for rewriting shared files under a lock, reading the environment, and wording failures.
 * A writer takes the lock first and holds the returned FileLock for its whole read-modify-write.
 * The one state kept here is the flag that limits the session warning to a single log line.
 */
#include "core/common/storage.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>

#include "base/log/log.h"
#include "base/paths.h"
#include "base/text.h"

namespace olva::core::common {

// Files that differ just in extension share a lock: a.json and a.txt in one folder both give
// a.lock.
std::filesystem::path storage_lock_path(const std::filesystem::path& stored_file) {
  std::filesystem::path lock = stored_file;
  lock.replace_extension("lock");
  return lock;
}

base::Result<base::FileLock> lock_storage_file(const std::filesystem::path& stored_file) {
  if (!stored_file.has_parent_path()) return base::fail(base::ErrorKind::other, "No storage directory");
  // The lock file lies beside the stored file, so the folder must exist before the lock can be
  // taken.
  OLVA_TRY(base::create_dirs(stored_file.parent_path()));
  // A holder keeps it for one rewrite only; a minute covers any honest one, and a stuck holder
  // gives an error instead of a hang.
  return base::FileLock::acquire(storage_lock_path(stored_file), kStorageLockWait);
}

base::Result<void> copy_file_access_list(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(base::os_error("could not read the access rights of the file"));
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100640
  // becomes 0640. Unlike a mode given at creation, chmod is not cut by the umask.
  if (::chmod(path.c_str(), st.st_mode & 07777) != 0)
    return std::unexpected(base::os_error("could not set the access rights of " + path.string()));
  return {};
}

std::optional<std::string> env_text(const char* name) {
  auto v = base::env_var(name);
  if (!v || !base::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::vector<std::pair<std::string, std::string>> env_texts(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> out;
  // Names without a usable value are skipped, so results must be matched by name, not by index.
  for (const auto& n : names)
    if (auto v = env_text(n.c_str())) out.emplace_back(n, std::move(*v));
  return out;
}

std::string save_failure_text(std::string_view what, const base::Error& error) {
  return "Could not save " + std::string(what) + ": " + base::io_error_text(error);
}

void warn_session_fallback(const base::Error& error) {
  static std::once_flag once;
  std::call_once(once, [&] {
    OLVA_WARN("olva_core::host", "The session this process is in could not be told, so Olva's own is used",
              {"error", error.to_string()}, {"session", "olva"});
  });
}

}  // namespace olva::core::common
