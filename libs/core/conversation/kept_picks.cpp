/*
 * Keeps the picks per agent, and the account per folder and agent, in one JSON file. Each change
 * runs through `update_record`, which locks, loads, applies the change and writes only if
 * something differs. Reading takes no lock. Failures never reach the callers of the keep
 * functions, which log a warning, nor those of `read_kept_pick`, which get empty picks.
 */
#include "core/conversation/kept_picks.h"

#include "base/fs.h"
#include "base/log/log.h"
#include "base/text.h"

namespace olva::core::conversation {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "olva_core::remembered";

// Only the extension is replaced, so records in one folder that differ just in their extension
// would share a lock.
fs::path lock_path_of(const fs::path& path) {
  fs::path lock = path;
  lock.replace_extension("lock");
  return lock;
}

/// Reads, changes and writes the record under the lock; `change` says whether it changed it.
template <class Change>
base::Result<void> update_record(const fs::path& path, Change change) {
  // The folder has to exist first, because the lock file is created in it.
  OLVA_TRY(base::create_dirs(path.parent_path(), 0700));
  auto lock = base::FileLock::acquire(lock_path_of(path), kRememberedLockLimit);
  if (!lock) return std::unexpected(lock.error());
  // Loaded only once the lock is held; a state read earlier could overwrite another process's
  // change.
  auto state = OLVA_TRY(load_kept_picks(path));
  if (!change(state)) return {};
  return write_remembered_state(path, state);
}

}  // namespace

base::Result<RememberedState> load_kept_picks(const fs::path& path) {
  auto text = OLVA_TRY(base::read_file_if_exists(path));
  // A missing file is the normal first start and counts as an empty state, not an error.
  if (!text) return RememberedState{};
  if (!base::is_valid_utf8(*text)) return base::fail(base::ErrorKind::parse, "stream did not contain valid UTF-8");
  return base::json::read<RememberedState>(*text);
}

base::Result<void> write_remembered_state(const fs::path& path, const RememberedState& state) {
  return base::write_file_atomic(path, base::json::write_pretty(state), {.mode = 0600});
}

void keep_pick(const fs::path& path, const std::string& agent, const Picks& pick) {
  if (pick.empty()) return;
  auto kept = update_record(path, [&](RememberedState& state) {
    // Creates the agent's entry if it has none. Fields absent from the pick keep their old value:
    // a pick of only `mode` leaves the kept `effort` alone.
    Picks& entry = state.picks[agent];
    const Picks before = entry;
    if (pick.model_choice) entry.model_choice = pick.model_choice;
    if (pick.mode) entry.mode = pick.mode;
    if (pick.effort) entry.effort = pick.effort;
    return entry != before;
  });
  if (!kept) {
    const std::string message = "could not keep what was picked: " + kept.error().message;
    OLVA_WARN(kTarget, message);
  }
}

void keep_account_pick(const fs::path& path, const std::string& folder_key, const std::string& agent,
                       const std::optional<std::string>& connection) {
  auto kept = update_record(path, [&](RememberedState& state) {
    // Uses `find`, not `[]`, so that clearing an account that was never kept adds no empty folder
    // and causes no write.
    auto folder = state.accounts.find(folder_key);
    if (folder == state.accounts.end()) {
      if (!connection) return false;
      state.accounts[folder_key][agent] = *connection;
      return true;
    }
    auto entry = folder->second.find(agent);
    if (entry == folder->second.end()) {
      if (!connection) return false;
      folder->second[agent] = *connection;
      return true;
    }
    if (connection) {
      if (entry->second == *connection) return false;
      entry->second = *connection;
      return true;
    }
    folder->second.erase(entry);
    // The last agent's removal takes the folder with it, so no empty entries pile up.
    if (folder->second.empty()) state.accounts.erase(folder);
    return true;
  });
  if (!kept) {
    const std::string message = "could not keep the account picked here: " + kept.error().message;
    OLVA_WARN(kTarget, message);
  }
}

Picks read_kept_pick(const fs::path& path, const std::string& agent) {
  auto state = load_kept_picks(path);
  if (!state) return {};
  auto it = state->picks.find(agent);
  return it == state->picks.end() ? Picks{} : it->second;
}

}  // namespace olva::core::conversation
