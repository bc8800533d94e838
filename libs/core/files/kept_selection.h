#pragma once
// The process-wide table of kept file selections: the latest view of each files pane (its folder,
// its open folders and its selected file), keyed by the machine that hosts the pane and the
// pane's id. Whoever receives a pane's listing records it here; a pane link that connects without
// a listing reads an entry back to reopen what the pane showed.
//
// An entry saved from a live listing is claimed by that pane (it carries the listing's
// `location`) and is never handed back: the pane itself is the authority from then on. Only an
// entry put in unclaimed (by a keeper that read the selections of an earlier run) is found.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async/watch.h"
#include "core/pane/protocol/files_records.h"

namespace olva::core::files {

/// The kept view of one files pane.
struct KeptSelection {
  std::optional<std::string> host;  // the machine that hosts the pane; none: this computer
  std::string pane;
  std::string root;
  std::optional<std::string> path;  // the selected file
  std::vector<std::string> expanded;  // the open folders, in listing order
};

/// The `path` of every entry whose `expanded` is true, in list order.
std::vector<std::string> expanded_directory_paths(const std::vector<pane::protocol::FileEntry>& entries);

/// Records `state` as the latest view of (host, pane), claiming the entry for the live pane.
/// Raises the change signal unless the root, the selected file and the location are all as kept
/// (opening or closing a folder alone changes the entry without raising it).
void save_kept_selection(const std::optional<std::string>& host, const std::string& pane,
                         const pane::protocol::FilesState& state);

/// A copy of the unclaimed entry of (host, pane); none when there is none or a live pane has
/// claimed it.
std::optional<KeptSelection> find_kept_selection(const std::optional<std::string>& host, const std::string& pane);

/// Puts `entries` in unclaimed, each replacing the entry of its key.
void insert_kept_selections(std::vector<KeptSelection> entries);

/// The change signal of the table: a counter that rises each time an entry changes in a way that
/// matters. Each call gives a new watcher; the current value counts as seen.
base::async::watch::Receiver<std::uint64_t> file_selections_changed();

}  // namespace olva::core::files
