/*
 * Puts coroutines to sleep on Asio steady timers, keeps a periodic schedule, and races a task
 * against a time limit. The free functions wait on the awaiting coroutine's executor, while an
 * Interval uses the one it was given.
 */
#include "base/async/timer.h"

namespace olva::base::async {

Task<void> sleep(Clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Task<void> sleep_until(Clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Interval::Interval(Executor ex, Clock::duration period)
    : timer_(std::move(ex)), period_(period), next_(Clock::now()) {}

Task<void> Interval::tick() {
  timer_.expires_at(next_);
  co_await timer_.async_wait(boost::asio::use_awaitable);
  auto now = Clock::now();
  next_ += period_;
  // With a 10 ms period, a tick due at 100 that resumes at 135 first computes 110, already past,
  // so the next is due at 145.
  if (next_ < now) next_ = now + period_;
}

void Interval::reset() { next_ = Clock::now() + period_; }

namespace detail {

Task<bool> race_timer(Clock::duration limit, Task<void> task) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(task) || timer.async_wait(boost::asio::use_awaitable));
  co_return outcome.index() == 0;
}

Error timeout_error(Clock::duration limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  // 2000 ms reads "2 s" and 1500 ms reads "1500 ms"; a limit under one millisecond truncates to "0
  // s".
  std::string text = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return Error(ErrorKind::timed_out, "timed out after " + text);
}

}  // namespace detail
}  // namespace olva::base::async
