#pragma once
// Timers: sleeping, periodic ticks, and time limits on any awaitable.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/async/runtime.h"
#include "base/result.h"

namespace olva::base::async {

using Clock = std::chrono::steady_clock;

/// Waits for `duration`; cancellable like any wait.
Task<void> sleep(Clock::duration duration);

/// Waits until `deadline`.
Task<void> sleep_until(Clock::time_point deadline);

/// A fixed-rate ticker: the first tick() completes at once, then one per period. Missed ticks are
/// not caught up in a burst: after a stall the next tick is one period after the late one.
class Interval {
 public:
  Interval(Executor ex, Clock::duration period);
  Task<void> tick();
  void reset();  // the next tick comes a full period from now

 private:
  boost::asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

namespace detail {
// with_timeout flattens Result<Result<T>> to Result<T>.
template <class T>
struct TimeoutValue {
  using type = Result<T>;
};
template <class T>
struct TimeoutValue<Result<T>> {
  using type = Result<T>;
};

Error timeout_error(Clock::duration limit);

/// Races `task` against a timer of `limit` (the task's exceptions pass through): true when the task
/// finished first, false when the time ran out (the task was cancelled and has unwound). Out of
/// line, so the race is built once for the whole program rather than once per kind of value.
Task<bool> race_timer(Clock::duration limit, Task<void> task);

/// Runs `task` and keeps its value in `out` (which outlives the wait on it).
template <class T>
Task<void> keep_value(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
}  // namespace detail

/// Runs `task` with a time limit. On expiry the task is cancelled (its current wait ends with
/// operation_aborted and it unwinds) and the result is an Error of kind timed_out. A task that
/// already gives Result<T> yields that same Result<T>. Exceptions of the task pass through.
/// It returns once the task has unwound. Call it from a task started by this toolkit (it relies on
/// the strand).
template <class T>
Task<typename detail::TimeoutValue<T>::type> with_timeout(Clock::duration limit, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    if (!co_await detail::race_timer(limit, std::move(task))) co_return std::unexpected(detail::timeout_error(limit));
    co_return Result<void>{};
  } else {
    std::optional<T> out;
    if (!co_await detail::race_timer(limit, detail::keep_value(std::move(task), out)))
      co_return std::unexpected(detail::timeout_error(limit));
    co_return std::move(*out);
  }
}

/// Blocking work with a deadline: runs `fn(args...)` as blocking() does, and past `limit` gives
/// an Error of kind timed_out at once while the job is abandoned (its stop token, when it takes
/// one, is asked to stop; its result is dropped when it ends).
template <class F, class... Args>
auto blocking_for(Clock::duration limit, F fn, Args... args)
    -> Task<typename detail::TimeoutValue<detail::blocking_result_t<F, Args...>>::type> {
  co_return co_await with_timeout(limit, blocking(std::move(fn), std::move(args)...));
}

}  // namespace olva::base::async
