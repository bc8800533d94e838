#include "core/pane/tasks/ticker.h"

#include <boost/asio/use_awaitable.hpp>

namespace olva::core::pane {

using base::async::Clock;

CatchUpTicker::CatchUpTicker(base::async::Executor ex, Clock::duration period)
    : timer_(std::move(ex)), period_(period), next_(Clock::now()) {}

bool CatchUpTicker::due() const { return Clock::now() >= next_; }

base::async::Task<void> CatchUpTicker::tick() {
  if (!due()) {
    timer_.expires_at(next_);
    co_await timer_.async_wait(boost::asio::use_awaitable);
  }
  next_ += period_;
}

}  // namespace olva::core::pane
