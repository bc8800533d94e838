/*
 * Paces a repeating task by a stored due time, which tick() waits for and then advances.
 */
#include "core/pane/tasks/ticker.h"

namespace olva::core::pane {

using base::async::Clock;

CatchUpTicker::CatchUpTicker(Clock::duration period, TickClock clock) : clock_(std::move(clock)), period_(period) {
  if (!clock_.now) clock_.now = [] { return Clock::now(); };
  if (!clock_.sleep_until) clock_.sleep_until = [](Clock::time_point at) { return base::async::sleep_until(at); };
  next_ = clock_.now();
}

bool CatchUpTicker::due() const { return clock_.now() >= next_; }

base::async::Task<void> CatchUpTicker::tick() {
  if (!due()) co_await clock_.sleep_until(next_);
  // Counting from the due time, not from now, keeps missed ticks: 3.5 periods late, four complete
  // at once.
  next_ += period_;
}

}  // namespace olva::core::pane
