#pragma once
// One refresh of a watched files pane: re-read the listing under the pane's commands lock, store
// it in the pane's shared record when it changed, and send the connection a `files` answer when
// it shows something the connection has not been sent yet.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/pane/channel/pane_shared.h"
#include "core/pane/channel/serve.h"
#include "core/pane/protocol/files_records.h"

namespace olva::core::pane {

/// Entries one listing holds at most; a larger tree is cut off there.
inline constexpr std::size_t kFilesListingLimit = 20000;

/// Reads a files pane's listing for its current state (root, expanded folders, hidden setting).
using FilesLister = std::function<base::Result<std::vector<protocol::FileEntry>>(const protocol::FilesState&)>;

/// The listing of `state.root`: folders first, then files, each by name; hidden entries only when
/// `show_hidden`; the children of every entry that `state` has expanded follow it, one level deeper.
base::Result<std::vector<protocol::FileEntry>> list_files_folder(const protocol::FilesState& state);

/// What a refresh touches of a files pane: its shared record and the lock its commands take.
struct FilesRefreshTarget {
  std::shared_ptr<PaneShared<protocol::FilesState>> state;
  std::shared_ptr<std::mutex> commands_lock;
  FilesLister lister;  // empty: list_files_folder
  /// One refresh of the connection's own view in place of run_files_refresh_step (first, event);
  /// gives true to stop. Empty: the pane's shared record is refreshed and sent.
  std::function<bool(bool, bool)> step;
};

/// What one connection that watches a files pane remembers between refreshes.
struct FilesRefreshState {
  std::mutex mutex;
  bool over = false;                    // the connection stopped watching
  std::optional<std::string> last_sent;  // the written form of the last `files` answer sent
};

/// Lists the pane's root again for the pane's own view and stores the listing when it changed
/// (so that what is on disk reaches every client); takes the commands lock. Blocking.
void refresh_shared_files_listing(const FilesRefreshTarget& pane);

/// One blocking refresh (never on a runtime worker). `first` sends the state even when it is what
/// was sent before; `event` says a change of the shared record, not the clock, asked for it.
/// Gives true (stop) when the connection is gone, the watch is over or the pane is closed.
bool run_files_refresh_step(FilesRefreshState& refresh, const FilesRefreshTarget& pane, Outgoing& out, bool first,
                            bool event);

}  // namespace olva::core::pane
