#pragma once
// Reading the Codex agent's conversations on this computer for import: its transcript folders, its
// session index and (from a private, read-only copy) its SQLite database. The store is never
// written, and the scan never fails: every problem becomes a warning sentence.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.h"
#include "base/result.h"

namespace olva::core::conversation {

/// One importable Codex thread.
struct CodexThread {
  std::string id;
  std::string title;
  std::string cwd;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;
  bool archived = false;
  bool pinned = false;
  bool operator==(const CodexThread&) const = default;
};

/// One of the Codex app's project folders.
struct CodexProjectRoot {
  std::string path;
  std::optional<std::string> name;
  bool operator==(const CodexProjectRoot&) const = default;
};

/// What a scan of a Codex home folder found.
struct CodexStoreScan {
  std::vector<CodexThread> threads;
  std::vector<std::string> warnings;
  std::vector<CodexProjectRoot> projects;
  bool found = false;
};

/// One row of the database's `threads` table as read for import.
struct CodexThreadRow {
  std::string cwd;
  std::string title;
  std::optional<std::string> name;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;
  bool archived = false;
  bool pinned = false;
  bool subagent = false;
  bool has_preview = true;
};

/// Scans the Codex store whose home folder is `home`.
CodexStoreScan scan_codex_store(const std::filesystem::path& home);

/// Appends each `.jsonl` file under `folder` (entering subfolders while `depth` is above 0, never
/// following symbolic links) with `flag`; the first listing error ends the walk.
base::Result<void> collect_jsonl_files(const std::filesystem::path& folder, int depth,
                                       std::vector<std::pair<std::filesystem::path, bool>>& out, bool flag);

/// The session index: thread id to its trimmed, non-blank name; a later line wins.
std::map<std::string, std::string> read_session_index(std::string_view text);

/// Whether a thread's source names a sub-agent: an object with "subagent", or such an object
/// written as a JSON string.
bool is_subagent_source(const base::json::Value& source);

/// Not empty, and only letters, digits (Unicode ones count), "-" and "_".
bool is_plain_name(std::string_view text);

/// Copies `from` over `to`; a missing source fails with the not-found kind.
base::Result<void> copy_file_to(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace olva::core::conversation
