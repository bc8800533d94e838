#pragma once
// Stored files that several processes rewrite, and small facts about the process's surroundings.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/result.h"

namespace olva::core::common {

/// The lock file guarding a stored file: its extension replaced by "lock" (machines.json ->
/// machines.lock; notes -> notes.lock).
std::filesystem::path storage_lock_path(const std::filesystem::path& stored_file);

inline constexpr std::chrono::milliseconds kStorageLockWait{60'000};

/// Takes the exclusive lock guarding a stored file around its read-modify-write, creating missing
/// folders; waits (at most kStorageLockWait) while another holder keeps it. A path without a folder
/// fails with "No storage directory".
base::Result<base::FileLock> lock_storage_file(const std::filesystem::path& stored_file);

/// Gives the file at `path` the access rights of the open file `fd` (its permission bits), so that a
/// file replaced through a temporary sibling keeps the rights of the one it replaces.
base::Result<void> copy_file_access_list(int fd, const std::filesystem::path& path);

/// An environment variable's value; none when unset, empty or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

/// The (name, value) pairs `env_text` yields for the names, in order.
std::vector<std::pair<std::string, std::string>> env_texts(const std::vector<std::string>& names);

/// "Could not save <what>: <error>".
std::string save_failure_text(std::string_view what, const base::Error& error);

/// Logs, once per process, that the terminal session could not be told and "olva" is used.
void warn_session_fallback(const base::Error& error);

}  // namespace olva::core::common
