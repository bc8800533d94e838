#pragma once
// The shared state of a pane that holds no conversation (files, browser, remote, machine monitor):
// one mutex-guarded record, and every change published whole, in change order, on a broadcast
// channel that keeps the last 64 values for slow watchers.
//
//   auto shared = new_pane_shared_state<BrowserState>("p1", cwd, BrowserState{});
//   publish_shared_state(*shared, [&](BrowserState& s) { return navigate_browser(s, url); });
//   auto [copy, watcher] = watch_pane_shared_state(*shared);   // sees each change exactly once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "base/async/broadcast.h"

namespace olva::core::pane {

/// Slots kept for watchers that fall behind; a watcher further behind sees a lag and re-reads.
inline constexpr std::size_t kPaneBroadcastSlots = 64;

/// One pane's state record of type T, shared by its server, its connections and its face.
template <class T>
class PaneShared {
 public:
  using Snapshot = std::shared_ptr<const T>;
  using Watcher = base::async::broadcast::Receiver<Snapshot>;

  PaneShared(std::string id, T initial) : PaneShared(std::move(id), {}, std::move(initial)) {}
  PaneShared(std::string id, std::filesystem::path cwd, T initial)
      : id_(std::move(id)),
        cwd_(std::move(cwd)),
        state_(std::move(initial)),
        changes_(base::async::broadcast::channel<Snapshot>(kPaneBroadcastSlots).first) {}

  /// The pane id it was started with; never changes.
  const std::string& id() const { return id_; }
  /// The pane's working folder; never changes.
  const std::filesystem::path& cwd() const { return cwd_; }

  /// A copy of the current record, taken under the lock.
  T snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

  /// Runs `read` on the record under the lock and gives what it gives (for one field, say).
  template <class F>
  auto read(F&& read) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(read)(static_cast<const T&>(state_));
  }

  /// Changes the record under the lock. A change that returns bool says whether it changed
  /// anything, and only then is a copy published; one that returns nothing always publishes.
  /// The lock covers the change and the publication, so watchers see changes in the order they
  /// were made. Gives whether a copy was published.
  template <class F>
  bool update(F&& change) {
    std::lock_guard lock(mutex_);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, T&>>) {
      change(state_);
    } else {
      if (!change(state_)) return false;
    }
    changes_.send(std::make_shared<const T>(state_));
    return true;
  }

  /// A watcher of the changes made from now on.
  Watcher subscribe() const {
    std::lock_guard lock(mutex_);
    return changes_.subscribe();
  }

  /// A copy of the record and a watcher whose first delivery is the first change after that copy,
  /// both under the lock every change holds: each change is either in the copy or comes later.
  std::pair<T, Watcher> watch() const {
    std::lock_guard lock(mutex_);
    return {state_, changes_.subscribe()};
  }

 private:
  std::string id_;
  std::filesystem::path cwd_;
  mutable std::mutex mutex_;
  T state_;
  base::async::broadcast::Sender<Snapshot> changes_;
};

/// Makes a pane's shared record; nothing is published until a change.
template <class T>
std::shared_ptr<PaneShared<T>> new_pane_shared_state(std::string id, std::filesystem::path cwd, T initial) {
  return std::make_shared<PaneShared<T>>(std::move(id), std::move(cwd), std::move(initial));
}

/// A copy of the record, taken under its lock.
template <class T>
T copy_pane_shared_state(const PaneShared<T>& shared) {
  return shared.snapshot();
}

/// Whether the pane's record has been closed.
template <class T>
bool pane_shared_state_closed(const PaneShared<T>& shared) {
  return shared.read([](const T& s) { return s.closed; });
}

/// A copy of the record with a watcher of the changes after it.
template <class T>
std::pair<T, typename PaneShared<T>::Watcher> watch_pane_shared_state(const PaneShared<T>& shared) {
  return shared.watch();
}

/// A watcher of the changes from now on, without a copy.
template <class T>
typename PaneShared<T>::Watcher subscribe_pane_shared_state(const PaneShared<T>& shared) {
  return shared.subscribe();
}

/// Runs a change function (returning whether it changed the record) and publishes on change.
template <class T, class F>
bool publish_shared_state(PaneShared<T>& shared, F&& change) {
  return shared.update(std::forward<F>(change));
}

}  // namespace olva::core::pane
