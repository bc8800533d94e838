#pragma once
// The files refresher: while a connection watches a files pane, re-reads the listing once a
// second and on every change of the pane's shared record, and sends the connection what is new.
// It lives in the connection's one background slot (a later watch or watch_presence replaces it).
//
//   co_await slot.replace(start_files_refresher(pane, refresh, out, connection_gone_of(sender)));

#include <chrono>
#include <functional>
#include <memory>

#include "base/async/mpsc.h"
#include "base/async/runtime.h"
#include "core/pane/channel/serve.h"
#include "core/pane/tasks/files_refresh_step.h"
#include "core/pane/tasks/ticker.h"

namespace olva::core::pane {

/// How often a watched files pane is re-read.
inline constexpr std::chrono::milliseconds kFilesRefreshTick{1000};

/// How a background stream learns that its connection has gone: a check now and a wait.
/// Either may be empty; then only a failed send tells.
struct ConnectionGone {
  std::function<bool()> now;
  std::function<base::async::Task<void>()> wait;
};

/// The gone signal of a connection's outgoing queue (its receiver closed or dropped).
ConnectionGone connection_gone_of(base::async::mpsc::Sender<protocol::Response> sender);

/// Subscribes to the pane's changes now (so none made from here on is missed) and gives the
/// refresher task for the connection's slot; its first refresh runs at once and sends the listing.
/// It ticks every `tick` by `clock` (empty: the steady clock).
base::async::Task<void> start_files_refresher(FilesRefreshTarget pane, std::shared_ptr<FilesRefreshState> refresh,
                                              Outgoing out, ConnectionGone gone,
                                              std::chrono::steady_clock::duration tick = kFilesRefreshTick,
                                              TickClock clock = {});

/// The refresher's body. Ends when the connection goes, the pane's broadcast closes, a refresh
/// says stop, or a refresh fails.
base::async::Task<void> run_files_refresher(
    base::async::broadcast::Receiver<PaneShared<protocol::FilesState>::Snapshot> changes, FilesRefreshTarget pane,
    std::shared_ptr<FilesRefreshState> refresh, Outgoing out, ConnectionGone gone,
    std::chrono::steady_clock::duration tick, TickClock clock = {});

}  // namespace olva::core::pane
