#pragma once
// A clock for tests that moves only when the test moves it: code that takes its time and its waits
// from a clock can then be driven tick by tick, and "nothing happened" is a state the test reads
// (no wait ended, nobody waits any more) instead of a sleep.
//
//   base::testing::ManualClock clock;
//   ... hand [clock] { return clock.now(); } and [clock](auto at) { return clock.sleep_until(at); }
//   ASSERT_TRUE(clock.wait_for_sleepers(1));   // the code under test now waits on the clock
//   clock.advance(1s);                         // and that wait ends

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "base/async/watch.h"

namespace olva::base::testing {

/// A steady-clock stand-in moved by advance(); copies are the same clock.
class ManualClock {
 public:
  ManualClock() : state_(std::make_shared<State>()) {}

  async::Clock::time_point now() const { return *state_->time.first.borrow(); }

  /// Moves the clock on and ends every wait whose moment it reaches.
  void advance(async::Clock::duration by) const {
    state_->time.first.send_modify([&](async::Clock::time_point& t) { t += by; });
  }

  /// Waits until the clock reaches `at` (at once when it has); cancellable like any wait.
  async::Task<void> sleep_until(async::Clock::time_point at) const { return sleep(state_, at); }

  /// How many waits are parked on the clock now.
  std::size_t sleepers() const {
    std::lock_guard lock(state_->mutex);
    return state_->sleepers;
  }

  /// Blocks the calling thread until exactly `n` waits are parked on the clock, at most `limit`.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->sleepers == n; });
  }

 private:
  struct State {
    std::pair<async::watch::Sender<async::Clock::time_point>, async::watch::Receiver<async::Clock::time_point>> time =
        async::watch::channel(async::Clock::now());
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t sleepers = 0;
  };

  /// Counts one parked wait while it lives, however the wait ends.
  struct Parked {
    explicit Parked(std::shared_ptr<State> s) : state(std::move(s)) { count(true); }
    ~Parked() { count(false); }
    Parked(const Parked&) = delete;
    Parked& operator=(const Parked&) = delete;
    void count(bool parked) {
      {
        std::lock_guard lock(state->mutex);
        parked ? ++state->sleepers : --state->sleepers;
      }
      state->changed.notify_all();
    }
    std::shared_ptr<State> state;
  };

  static async::Task<void> sleep(std::shared_ptr<State> state, async::Clock::time_point at) {
    auto rx = state->time.first.subscribe();  // a move made from here on counts as a change
    if (*rx.borrow() >= at) co_return;
    Parked parked(state);
    while (*rx.borrow() < at) {
      if (!co_await rx.changed()) co_return;
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace olva::base::testing
