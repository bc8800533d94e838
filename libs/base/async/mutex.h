#pragma once
// A mutex that tasks wait for without holding a thread: for state a task keeps locked across its
// own waits (a set-up that starts a process and waits for it).
//
//   auto held = co_await mutex.lock();   // released when `held` ends
//
// Waiters are woken together and race for the lock; no order among them is promised.

#include <memory>
#include <mutex>
#include <utility>

#include "base/async/notifier.h"
#include "base/async/runtime.h"

namespace olva::base::async {

class AsyncMutex {
 public:
  /// Holds the mutex until it ends (or is moved from).
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_) owner_->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  /// Waits for the mutex; cancellable while waiting.
  Task<Guard> lock() {
    for (;;) {
      auto seen = notifier_->epoch();
      if (try_take()) co_return Guard(this);
      co_await notifier_->wait(seen);
    }
  }

 private:
  bool try_take() {
    std::lock_guard lock(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard lock(mutex_);
      locked_ = false;
    }
    notifier_->notify_all();
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::shared_ptr<detail::Notifier> notifier_ = detail::Notifier::make();
};

}  // namespace olva::base::async
