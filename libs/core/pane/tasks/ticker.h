#pragma once
// A one-second clock for the pane server's background tasks. Unlike base::async::Interval it
// catches up: ticks missed while the task was busy come back to back, one per call.

#include <chrono>
#include <functional>

#include "base/async/runtime.h"
#include "base/async/timer.h"

namespace olva::core::pane {

/// Where a ticker reads the time and how it waits for a moment. Empty members stand for the
/// steady clock; tests hand in a clock they move themselves.
struct TickClock {
  std::function<base::async::Clock::time_point()> now;
  std::function<base::async::Task<void>(base::async::Clock::time_point)> sleep_until;
};

/// A fixed-rate ticker whose first tick is immediate and whose missed ticks are not skipped.
class CatchUpTicker {
 public:
  explicit CatchUpTicker(base::async::Clock::duration period, TickClock clock = {});

  /// True when the next tick is due now (a tick() would complete at once).
  bool due() const;
  /// Waits for the next tick.
  base::async::Task<void> tick();

 private:
  TickClock clock_;
  base::async::Clock::duration period_;
  base::async::Clock::time_point next_;
};

}  // namespace olva::core::pane
