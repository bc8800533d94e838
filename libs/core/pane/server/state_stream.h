#pragma once
// Streaming a pane's shared state to one connection: the whole current record first, then one
// answer per change, kept in the connection's watch slot.

#include <utility>

#include "base/async/broadcast.h"
#include "core/pane/channel/pane_shared.h"
#include "core/pane/channel/serve.h"

namespace olva::core::pane {

/// Queues `wrap(copy)` for every record the watcher receives. A watcher that lagged goes on with
/// the oldest copy still held (each copy is whole); ends when the pane's channel closes or the
/// connection's queue is gone.
template <class T, class Wrap>
base::async::Task<void> forward_pane_state(typename PaneShared<T>::Watcher watcher, Outgoing out, Wrap wrap) {
  for (;;) {
    auto next = co_await watcher.recv();
    if (!next) {
      if (next.error().kind == base::async::broadcast::RecvError::Kind::lagged) continue;
      co_return;
    }
    if (!out.send(wrap(**next))) co_return;
  }
}

/// Stops the task in the connection's watch slot, queues the pane's current record, and keeps a
/// forwarder of every later change in the slot. The copy and the watcher are taken together, so
/// the client starts from a whole state and misses no change. `wrap` turns a record into its
/// answer (a plain function: it outlives this call inside the forwarder).
template <class T>
base::async::Task<void> stream_pane_state(const PaneShared<T>& shared, Outgoing out, WatchSlot& slot,
                                          protocol::Response (*wrap)(const T&)) {
  co_await slot.stop();
  auto [copy, watcher] = watch_pane_shared_state(shared);
  out.send(wrap(copy));
  slot.start(forward_pane_state<T>(std::move(watcher), out, wrap));
}

}  // namespace olva::core::pane
