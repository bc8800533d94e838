#pragma once
// The panes that only watch: a remote terminal-session workspace and a machine monitor. They
// describe themselves, stream their state, close, and (the remote pane) re-read on request.

#include <cstdint>
#include <memory>
#include <string>

#include "base/async/watch.h"
#include "core/pane/channel/pane_shared.h"
#include "core/pane/channel/serve.h"
#include "core/pane/protocol/machine_records.h"
#include "core/pane/protocol/request.h"

namespace olva::core::pane {

/// A remote wexel pane: its state and the wake-up of the reader that fills it.
struct RemotePane {
  explicit RemotePane(std::shared_ptr<PaneShared<protocol::RemoteState>> shared);
  std::shared_ptr<PaneShared<protocol::RemoteState>> state;
  /// Bumped by `nudge`; the reader waits on a receiver of it (a nudge while it is busy makes its
  /// next wait return at once).
  base::async::watch::Sender<std::uint64_t> wake;
};

/// A machine monitor pane.
struct MonitorPane {
  std::shared_ptr<PaneShared<protocol::MachineState>> state;
};

/// Serves `describe`, `watch`, `quit` and `nudge` on a remote pane; refuses the rest.
base::async::Task<Handled> admit_remote_pane_request(RemotePane& pane, protocol::Request request, Outgoing out,
                                                     WatchSlot& slot);

/// Serves `describe`, `watch` and `quit` on a machine monitor pane; refuses the rest.
base::async::Task<Handled> admit_monitor_pane_request(MonitorPane& pane, protocol::Request request, Outgoing out,
                                                      WatchSlot& slot);

}  // namespace olva::core::pane
