#pragma once
// The presence tasks of a pane server: the snapshot producer (participants -> snapshot, published
// only on change) and the follower that copies each snapshot into a files or browser pane's
// shared record, so every client watching the pane sees who is there.
//
//   auto snapshots = open_presence_snapshots(store, tasks);            // for a watch_presence stream
//   start_presence_follower(browser_pane, store, {}, {}, tasks); // once, when the server starts

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "base/async/broadcast.h"
#include "base/async/runtime.h"
#include "base/async/task_set.h"
#include "base/async/watch.h"
#include "core/pane/channel/pane_shared.h"
#include "core/pane/protocol/files_records.h"
#include "core/pane/protocol/pane_records.h"
#include "core/pane/tasks/presence_store.h"

namespace olva::core::pane {

/// How often the presence producer prunes expired participants.
inline constexpr std::chrono::milliseconds kPresenceTick{1000};

/// Wake-ups for "the pane itself changed" (a chat pane's event broadcast, a browser pane's
/// view-state channel): whether one waits now, and a wait for the next (false once it closed).
struct PaneChangeSource {
  std::function<bool()> ready;
  std::function<base::async::Task<bool>()> next;
};

/// A broadcast as a change source: a message, or news of missed ones, counts as a change.
template <class T>
PaneChangeSource pane_changes_from(base::async::broadcast::Receiver<T> rx);
/// A latest-value channel as a change source.
template <class T>
PaneChangeSource pane_changes_from(base::async::watch::Receiver<T> rx);

/// Builds a pane's snapshot from its store; a chat pane may add its agent's entries.
using PresenceCompute = std::function<protocol::PresenceSnapshot(const PresenceStore&)>;

/// What the producer needs beyond the store.
struct PresenceProducerOptions {
  std::optional<PaneChangeSource> pane_changes;
  PresenceCompute compute;  // empty: compute_presence_snapshot
  std::chrono::steady_clock::duration tick = kPresenceTick;
};

/// Computes the first snapshot, starts the producer in `tasks` (it ends by itself once no receiver
/// is left, within a tick, and at the latest with `tasks`) and gives a receiver that holds the
/// snapshot.
base::async::watch::Receiver<protocol::PresenceSnapshot> open_presence_snapshots(
    std::shared_ptr<PresenceStore> store, base::async::TaskSet& tasks, PresenceProducerOptions options = {});

/// The producer's body: recomputes on a store change, on an expiry found by the tick and on a
/// pane change; publishes only snapshots that differ. `changes` is the store's change receiver,
/// taken before the snapshot `sender` holds was computed.
base::async::Task<void> run_presence_producer(base::async::watch::Sender<protocol::PresenceSnapshot> sender,
                                              std::shared_ptr<PresenceStore> store,
                                              base::async::watch::Receiver<std::uint64_t> changes,
                                              PresenceProducerOptions options);

/// A pane whose shared record shows its presence: files or browser; monostate for the other kinds.
using PresencePane = std::variant<std::monostate, std::shared_ptr<PaneShared<protocol::FilesState>>,
                                  std::shared_ptr<PaneShared<protocol::BrowserState>>>;

/// Starts the follower of a files or browser pane in `tasks` and gives true; other kinds start
/// nothing. A browser pane follows its own producer (`options` feed it); a files pane follows
/// `workspace` when given (the workspace's presence), else its own producer.
bool start_presence_follower(PresencePane pane, std::shared_ptr<PresenceStore> store,
                             std::optional<base::async::watch::Receiver<protocol::PresenceSnapshot>> workspace,
                             PresenceProducerOptions options, base::async::TaskSet& tasks);

/// The follower's body: publishes the current snapshot at once and again after every change
/// (narrowed to the root for a files pane); ends when the pane is closed or the snapshots end.
base::async::Task<void> run_presence_follower(PresencePane pane,
                                              base::async::watch::Receiver<protocol::PresenceSnapshot> snapshots);

// ---- templates ------------------------------------------------------------------------------

namespace detail {
template <class T>
base::async::Task<bool> next_broadcast(std::shared_ptr<base::async::broadcast::Receiver<T>> rx) {
  auto got = co_await rx->recv();
  co_return got.has_value() || got.error().kind == base::async::broadcast::RecvError::Kind::lagged;
}
template <class T>
base::async::Task<bool> next_watch(std::shared_ptr<base::async::watch::Receiver<T>> rx) {
  auto changed = co_await rx->changed();
  co_return changed.has_value();
}
}  // namespace detail

template <class T>
PaneChangeSource pane_changes_from(base::async::broadcast::Receiver<T> rx) {
  auto shared = std::make_shared<base::async::broadcast::Receiver<T>>(std::move(rx));
  return {[shared] { return shared->pending() > 0; }, [shared] { return detail::next_broadcast(shared); }};
}

template <class T>
PaneChangeSource pane_changes_from(base::async::watch::Receiver<T> rx) {
  auto shared = std::make_shared<base::async::watch::Receiver<T>>(std::move(rx));
  return {[shared] { return shared->has_changed(); }, [shared] { return detail::next_watch(shared); }};
}

}  // namespace olva::core::pane
