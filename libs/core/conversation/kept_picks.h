#pragma once
// The per-user remembered record the desktop and every pane's conversation host share
// (`remembered.json` in the per-user home): the model, mode and effort last picked per agent, and
// the saved account picked per folder and agent. Every update reads, changes and writes the whole
// record while holding the lock on `remembered.lock` beside it, so no process loses another's pick.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/json/record.h"
#include "base/json/value.h"
#include "base/result.h"

namespace olva::core::conversation {

/// A model pick: the model chosen, and the one the session started with when it was made.
struct ModelPick {
  std::string value;
  std::string initial;
  bool operator==(const ModelPick&) const = default;
};
OLVA_JSON_RECORD(ModelPick, value, initial)

/// One agent's kept choices; each is independently absent.
struct Picks {
  std::optional<ModelPick> model_choice;
  std::optional<std::string> mode;
  std::optional<std::string> effort;
  bool operator==(const Picks&) const = default;
  bool empty() const { return !model_choice && !mode && !effort; }
};
OLVA_JSON_RECORD(Picks, (model_choice, base::json::defaulted | base::json::skip_empty),
                 (mode, base::json::defaulted | base::json::skip_empty),
                 (effort, base::json::defaulted | base::json::skip_empty))

/// The remembered record. The fields this host does not touch are carried as they were read; a
/// field the record does not define is dropped when it is written back.
struct RememberedState {
  std::map<std::string, Picks> picks;
  std::optional<base::json::Value> offered;
  std::optional<base::json::Value> commands;
  /// Folder key -> agent id -> saved connection id.
  std::map<std::string, std::map<std::string, std::string>> accounts;
  std::optional<base::json::Value> hidden_machines;
  std::optional<base::json::Value> collapsed;
  std::optional<base::json::Value> integrations_hints_closed;
  std::optional<base::json::Value> last_open;
  std::optional<base::json::Value> away;
};
OLVA_JSON_RECORD(RememberedState, (picks, base::json::defaulted | base::json::skip_empty),
                 (offered, base::json::defaulted | base::json::skip_empty),
                 (commands, base::json::defaulted | base::json::skip_empty),
                 (accounts, base::json::defaulted | base::json::skip_empty),
                 (hidden_machines, base::json::defaulted | base::json::skip_empty),
                 (collapsed, base::json::defaulted | base::json::skip_empty),
                 (integrations_hints_closed, base::json::defaulted | base::json::skip_empty),
                 (last_open, base::json::defaulted | base::json::skip_empty),
                 (away, base::json::defaulted | base::json::skip_empty))

/// How long an update waits for another process to release remembered.lock before it gives up.
inline constexpr std::chrono::seconds kRememberedLockLimit{10};

/// The record in `path`; a missing file is the empty record. A file that cannot be read, is not
/// UTF-8 or does not parse is a failure.
base::Result<RememberedState> load_kept_picks(const std::filesystem::path& path);

/// Writes the whole record (two-space indented, empty fields left out) in place of the file, whole.
base::Result<void> write_remembered_state(const std::filesystem::path& path, const RememberedState& state);

/// Merges `pick` into the agent's kept picks (a field absent from it keeps the kept one) and
/// writes the record when that changed it. An empty pick touches nothing. A failure is only logged
/// ("could not keep what was picked: ...").
void keep_pick(const std::filesystem::path& path, const std::string& agent, const Picks& pick);

/// Remembers the saved account picked for `agent` in the folder `folder_key` (none: the agent's own
/// account, which removes the entry). A failure is only logged.
void keep_account_pick(const std::filesystem::path& path, const std::string& folder_key, const std::string& agent,
                       const std::optional<std::string>& connection);

/// The agent's kept picks, read without the lock; the empty pick when nothing can be read.
Picks read_kept_pick(const std::filesystem::path& path, const std::string& agent);

}  // namespace olva::core::conversation
