#pragma once
// Runs a task to its end from a test's own thread, within a time limit, whatever it gives.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/async/runtime.h"
#include "base/async/timer.h"

namespace olva::base::testing {

/// The task's value; throws when it has not finished within `limit`. The value is kept apart from
/// the limit: with_timeout would take a Result task's own failure for its result.
template <class T>
T run_within(async::Runtime& runtime, async::Task<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::optional<T> out;
  auto whole = [](async::Task<T> t, std::optional<T>& o) -> async::Task<void> { o.emplace(co_await std::move(t)); };
  auto finished = runtime.block_on(async::with_timeout(limit, whole(std::move(task), out)));
  if (!finished) throw std::runtime_error("the test's task did not finish in time");
  return std::move(*out);
}

}  // namespace olva::base::testing
