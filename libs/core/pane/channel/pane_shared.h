#pragma once
// The shared state of a pane that holds no conversation (files, browser, remote, machine monitor):
// one mutex-guarded record, and every change published whole, in change order, on a broadcast
// channel that keeps the last 64 values for slow watchers.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/async/broadcast.h"

namespace olva::core::pane {

/// Slots kept for watchers that fall behind; a watcher further behind sees a lag and re-reads.
inline constexpr std::size_t kPaneBroadcastSlots = 64;

/// One pane's state record of type T, shared by its server, its connections and its face.
template <class T>
class PaneShared {
 public:
  using Snapshot = std::shared_ptr<const T>;

  PaneShared(std::string id, T initial)
      : id_(std::move(id)), state_(std::move(initial)), changes_(base::async::broadcast::channel<Snapshot>(kPaneBroadcastSlots).first) {}

  const std::string& id() const { return id_; }

  /// A copy of the current record, taken under the lock.
  T snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

  /// Changes the record under the lock and publishes the result; the lock is held for the change
  /// and the publication only, so watchers see changes in the order they were made.
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(mutex_);
    std::forward<F>(change)(state_);
    changes_.send(std::make_shared<const T>(state_));
  }

  /// A watcher of the changes made from now on.
  base::async::broadcast::Receiver<Snapshot> subscribe() const { return changes_.subscribe(); }

 private:
  std::string id_;
  mutable std::mutex mutex_;
  T state_;
  base::async::broadcast::Sender<Snapshot> changes_;
};

}  // namespace olva::core::pane
