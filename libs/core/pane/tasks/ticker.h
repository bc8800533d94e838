#pragma once
// A one-second clock for the pane server's background tasks. Unlike base::async::Interval it
// catches up: ticks missed while the task was busy come back to back, one per call.

#include <chrono>

#include <boost/asio/steady_timer.hpp>

#include "base/async/runtime.h"
#include "base/async/timer.h"

namespace olva::core::pane {

/// A fixed-rate ticker whose first tick is immediate and whose missed ticks are not skipped.
class CatchUpTicker {
 public:
  CatchUpTicker(base::async::Executor ex, base::async::Clock::duration period);

  /// True when the next tick is due now (a tick() would complete at once).
  bool due() const;
  /// Waits for the next tick.
  base::async::Task<void> tick();

 private:
  boost::asio::steady_timer timer_;
  base::async::Clock::duration period_;
  base::async::Clock::time_point next_;
};

}  // namespace olva::core::pane
