#pragma once
// The filters between the reminder sender's file-system watchers and its change channel: they
// turn watcher events into `WatchSignal`s by path rules alone. They run on the watcher's own
// thread, so they only ever try_send on the unbounded channel.

#include <filesystem>
#include <variant>
#include <vector>

#include "base/async/mpsc.h"
#include "base/result.h"

namespace olva::core::acp {

/// What the reminder sender is told about a change on disk.
struct WatchSignal {
  /// A file of the signed-in account changed.
  struct AccountChanged {
    bool operator==(const AccountChanged&) const = default;
  };
  /// A notebook's settings file changed.
  struct NotebooksChanged {
    bool operator==(const NotebooksChanged&) const = default;
  };
  /// A file under a watched notes folder changed (a path: its names need not be UTF-8).
  struct NoteChanged {
    std::filesystem::path path;
    bool operator==(const NoteChanged&) const = default;
  };
  /// The watcher lost track of changes.
  struct Rescan {
    bool operator==(const Rescan&) const = default;
  };
  std::variant<AccountChanged, NotebooksChanged, NoteChanged, Rescan> value;
  bool operator==(const WatchSignal&) const = default;
};

using WatchSignalSender = base::async::mpsc::Sender<WatchSignal>;

/// The kinds of change a watcher reports.
enum class WatchEventKind { any, access, create, modify, remove, other };

/// One watcher event: its kind, the full paths it concerns (in the watcher's order), and whether
/// the watcher dropped events before it.
struct WatchEvent {
  WatchEventKind kind = WatchEventKind::any;
  std::vector<std::filesystem::path> paths;
  bool needs_rescan = false;
};

/// What a watcher hands its filter: an event, or the error it met.
using WatchOutcome = base::Result<WatchEvent>;

/// Follows the signed-in account's files: "session.json", "device.key" and the profile pointer
/// "current", wherever they lie.
class AccountWatchFilter {
 public:
  explicit AccountWatchFilter(WatchSignalSender signals) : signals_(std::move(signals)) {}
  void operator()(const WatchOutcome& outcome);

 private:
  WatchSignalSender signals_;
};

/// Follows the notes folders of the known notebooks (`roots`, full paths, first match wins) and
/// every notebook's ".olva/notebook.toml".
class NotesWatchFilter {
 public:
  NotesWatchFilter(std::vector<std::filesystem::path> roots, WatchSignalSender signals)
      : roots_(std::move(roots)), signals_(std::move(signals)) {}
  void operator()(const WatchOutcome& outcome);

 private:
  std::vector<std::filesystem::path> roots_;
  WatchSignalSender signals_;
};

/// The account watcher's filter.
inline AccountWatchFilter account_watch_filter(WatchSignalSender signals) { return AccountWatchFilter(std::move(signals)); }

/// The notes watcher's filter.
inline NotesWatchFilter notes_watch_filter(std::vector<std::filesystem::path> roots, WatchSignalSender signals) {
  return NotesWatchFilter(std::move(roots), std::move(signals));
}

}  // namespace olva::core::acp
