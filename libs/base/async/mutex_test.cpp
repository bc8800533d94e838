/*
 * Checks that AsyncMutex admits one task at a time even when the holder suspends, and that a
 * waiter cancelled by a time limit neither gets the lock nor spoils it for later callers.
 */
#include "base/async/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/async/task_set.h"
#include "base/async/timer.h"

namespace olva::base::async {
namespace {

using namespace std::chrono_literals;

Runtime& rt() {
  static Runtime runtime(4, 2);
  return runtime;
}

Task<void> hold_and_count(AsyncMutex& mutex, std::atomic<int>& inside, std::atomic<int>& most, std::atomic<int>& done) {
  auto held = co_await mutex.lock();
  // Counted while holding the lock, so a second holder during the sleep would raise this to 2 and
  // show up in `most`.
  int now = ++inside;
  most = std::max(most.load(), now);
  co_await sleep(2ms);  // a wait while holding: the others must stay out
  --inside;
  ++done;
}

TEST(AsyncMutex, OneHolderAtATimeAcrossWaitsOnManyThreads) {
  AsyncMutex mutex;
  std::atomic<int> inside = 0, most = 0, done = 0;
  auto run = [&]() -> Task<void> {
    co_await with_task_scope([&](TaskScope& scope) -> Task<void> {
      for (int i = 0; i < 20; ++i) scope.spawn(hold_and_count(mutex, inside, most, done));
      co_await scope.join();
    });
  };
  rt().block_on(run());
  EXPECT_EQ(done, 20);
  EXPECT_EQ(most, 1);
}

TEST(AsyncMutex, AWaiterThatGivesUpLeavesTheMutexUsable) {
  AsyncMutex mutex;
  auto run = [&]() -> Task<bool> {
    {
      auto held = co_await mutex.lock();
      auto late = co_await with_timeout(20ms, mutex.lock());
      if (late) co_return false;  // must not get it while held
    }
    // The inner block has released `held`; otherwise this task would be waiting for itself until
    // the limit.
    auto again = co_await with_timeout(1s, mutex.lock());
    co_return again.has_value();
  };
  EXPECT_TRUE(rt().block_on(run()));
}

}  // namespace
}  // namespace olva::base::async
