#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/async/mpsc.h"
#include "base/async/oneshot.h"
#include "base/async/runtime.h"
#include "base/async/task_set.h"
#include "base/async/timer.h"

namespace olva::base::async {
namespace {

using namespace std::chrono_literals;

/// Counts how many of its kind were destroyed: a task's frame unwound.
struct Guard {
  std::atomic<int>* ended;
  ~Guard() { ++*ended; }
};

Task<void> park_forever(std::atomic<int>& ended, std::atomic<int>& started) {
  Guard g{&ended};
  ++started;
  co_await sleep(1h);
}

Task<void> park_on_channel(std::atomic<int>& ended, std::atomic<int>& started, mpsc::Receiver<int> rx) {
  Guard g{&ended};
  ++started;
  co_await rx.recv();
}

bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit = 5000ms) {
  auto end = Clock::now() + limit;
  while (!ok()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Runtime, BlockingRunsOffTheIoThreadsAndCarriesValuesAndExceptions) {
  Runtime rt(2, 2);
  auto [io_thread, pool_thread, value] = rt.block_on([]() -> Task<std::tuple<std::thread::id, std::thread::id, int>> {
    auto here = std::this_thread::get_id();
    auto [there, v] = co_await blocking([] { return std::pair(std::this_thread::get_id(), 42); });
    co_return std::tuple(here, there, v);
  }());
  EXPECT_NE(io_thread, pool_thread);
  EXPECT_EQ(value, 42);
  EXPECT_THROW(rt.block_on([]() -> Task<void> {
                 co_await blocking([] { throw std::runtime_error("disk on fire"); });
               }()),
               std::runtime_error);
  EXPECT_THROW(rt.block_on(rt.blocking([]() -> int { throw std::runtime_error("x"); })), std::runtime_error);
  // Arguments travel by value to the pool.
  auto text = std::make_shared<std::string>("four");
  auto joined = rt.block_on([](std::shared_ptr<std::string> t) -> Task<std::string> {
    auto job = [t](const std::string& tail) { return *t + tail; };
    co_return co_await blocking(std::move(job), std::string(" five"));
  }(text));
  EXPECT_EQ(joined, "four five");
  EXPECT_EQ(text.use_count(), 1);
}

TEST(Runtime, ATimeLimitAroundBlockingWorkWaitsForItInsteadOfEndingTheProcess) {
  Runtime rt(1, 1);
  auto slow = []() -> Task<int> {
    co_return co_await blocking([] {
      std::this_thread::sleep_for(100ms);
      return 1;
    });
  };
  auto started = Clock::now();
  auto r = rt.block_on(with_timeout(10ms, slow()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::timed_out);
  EXPECT_GE(Clock::now() - started, 100ms);  // the work that cannot be cancelled was waited for
}

TEST(Runtime, BlockOnFromARuntimeThreadIsRefused) {
  Runtime rt(1, 1);
  bool refused = rt.block_on([](Runtime& rt) -> Task<bool> {
    try {
      rt.block_on([]() -> Task<int> { co_return 1; }());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }(rt));
  EXPECT_TRUE(refused);
}

TEST(Timeout, ExpiryCancelsTheInnerTaskAndReportsTimedOut) {
  Runtime rt(2, 1);
  std::atomic<int> ended = 0, started = 0;
  auto t0 = Clock::now();
  auto r = rt.block_on(with_timeout(50ms, park_forever(ended, started)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::timed_out);
  EXPECT_EQ(r.error().message, "timed out after 50 ms");
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(ended, 1);  // unwound before with_timeout returned
}

TEST(Timeout, FastTaskKeepsItsValueAndItsOwnError) {
  Runtime rt(2, 1);
  auto v = rt.block_on(with_timeout(5s, []() -> Task<int> { co_return 7; }()));
  EXPECT_EQ(v.value(), 7);
  // A Result-returning task is not nested: its own error comes back as is.
  auto e = rt.block_on(with_timeout(5s, []() -> Task<Result<int>> { co_return fail(ErrorKind::parse, "bad"); }()));
  static_assert(std::is_same_v<decltype(e), Result<int>>);
  EXPECT_EQ(e.error().kind, ErrorKind::parse);
  auto ok = rt.block_on(with_timeout(5s, sleep(1ms)));
  EXPECT_TRUE(ok);
}

TEST(Timeout, TimedOutReceiveLeavesNoGhostWaiterBehind) {
  // A cancelled recv must not still take the next value: it belongs to the next receive.
  Runtime rt(2, 1);
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  auto outcome = rt.block_on([](mpsc::Sender<int> tx, mpsc::Receiver<int>& rx) -> Task<std::pair<bool, int>> {
    auto first = co_await with_timeout(30ms, rx.recv());
    tx.try_send(5);
    auto second = co_await with_timeout(5s, rx.recv());
    co_return std::pair(!first && first.error().kind == ErrorKind::timed_out, second ? second->value_or(-1) : -2);
  }(tx, rx));
  EXPECT_TRUE(outcome.first);
  EXPECT_EQ(outcome.second, 5);
}

TEST(Interval, FirstTickAtOnceThenOnePerPeriod) {
  Runtime rt(1, 1);
  auto elapsed = rt.block_on([]() -> Task<Clock::duration> {
    Interval every(co_await boost::asio::this_coro::executor, 20ms);
    auto t0 = Clock::now();
    for (int i = 0; i < 3; ++i) co_await every.tick();
    co_return Clock::now() - t0;
  }());
  EXPECT_GE(elapsed, 40ms);
  EXPECT_LT(elapsed, 1s);
}

TEST(TaskSet, DestructionCancelsAndJoinsEveryTask) {
  Runtime rt(2, 1);
  std::atomic<int> ended = 0, started = 0;
  auto [tx, rx] = mpsc::channel<int>(1);
  {
    TaskSet tasks(rt.executor());
    for (int i = 0; i < 5; ++i) tasks.spawn(park_forever(ended, started));
    auto [tx2, rx2] = mpsc::channel<int>(1);
    tasks.spawn(park_on_channel(ended, started, std::move(rx2)));
    ASSERT_TRUE(wait_for([&] { return started == 6; }));
    EXPECT_EQ(tasks.size(), 6u);
  }
  // The destructor returned only after every frame unwound.
  EXPECT_EQ(ended, 6);
}

TEST(TaskSet, CancelRightAfterSpawnIsNotLost) {
  Runtime rt(4, 1);
  std::atomic<int> ended = 0, started = 0;
  TaskSet tasks(rt.executor());
  for (int round = 0; round < 200; ++round) {
    tasks.spawn(park_forever(ended, started));
    tasks.cancel();
  }
  ASSERT_TRUE(wait_for([&] { return tasks.empty(); }));
  EXPECT_EQ(ended, 200);
}

TEST(TaskSet, ShutdownFromATaskWaitsWithoutBlockingAndRefusesNewTasks) {
  Runtime rt(1, 1);  // one thread: a blocking wait inside a task would deadlock
  std::atomic<int> ended = 0, started = 0;
  bool ran_late = false;
  rt.block_on([](std::atomic<int>& ended, std::atomic<int>& started, bool& ran_late) -> Task<void> {
    TaskSet tasks;
    for (int i = 0; i < 3; ++i) tasks.spawn(park_forever(ended, started));
    co_await sleep(10ms);
    co_await tasks.shutdown();
    if (ended != 3) throw std::runtime_error("shutdown returned before its tasks ended");
    tasks.spawn([](bool& flag) -> Task<void> {
      flag = true;
      co_return;
    }(ran_late));
    co_await sleep(10ms);
  }(ended, started, ran_late));
  EXPECT_FALSE(ran_late);
}

TEST(TaskSet, DestructorInsideASingleThreadedRuntimeDoesNotDeadlock) {
  Runtime rt(1, 1);
  std::atomic<int> ended = 0, started = 0;
  rt.block_on([](std::atomic<int>& ended, std::atomic<int>& started) -> Task<void> {
    {
      TaskSet tasks;
      for (int i = 0; i < 3; ++i) tasks.spawn(park_forever(ended, started));
      co_await sleep(10ms);
    }  // blocking destructor on the only io thread
    if (ended != 3) throw std::runtime_error("tasks outlived their set");
  }(ended, started));
  EXPECT_EQ(ended, 3);
}

TEST(TaskSet, ATaskMayDestroyTheSetItBelongsTo) {
  Runtime rt(1, 1);
  std::atomic<int> ended = 0, started = 0;
  auto owner = std::make_unique<TaskSet>(rt.executor());
  for (int i = 0; i < 3; ++i) owner->spawn(park_forever(ended, started));
  auto [tx, rx] = oneshot::channel<bool>();
  owner->spawn([](std::unique_ptr<TaskSet>& owner, oneshot::Sender<bool> done) -> Task<void> {
    co_await sleep(10ms);
    owner.reset();  // waits for the other three, not for this task
    done.send(true);
  }(owner, std::move(tx)));
  auto r = rt.block_on(with_timeout(5s, rx.recv()));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(ended, 3);
}

TEST(Runtime, ShutdownUnwindsTasksParkedOnChannels) {
  // A task parked in recv() holds no asio operation; shutdown must still unwind it so that what it
  // owns is released, and a sender that outlives the runtime must not wake a dead context.
  std::atomic<int> ended = 0, started = 0;
  mpsc::Sender<int> outliving = mpsc::unbounded_channel<int>().first;
  {
    Runtime rt(2, 1);
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    outliving = tx;
    rt.spawn(park_on_channel(ended, started, std::move(rx)));
    ASSERT_TRUE(wait_for([&] { return started == 1; }));
  }
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(outliving.try_send(1).error(), mpsc::TrySendError::closed);
}

TEST(TaskSet, JoinWaitsForTasksToFinishOnTheirOwn) {
  Runtime rt(2, 1);
  int done = rt.block_on([]() -> Task<int> {
    TaskSet tasks;
    auto counter = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 4; ++i)
      tasks.spawn([](std::shared_ptr<std::atomic<int>> c, int ms) -> Task<void> {
        co_await sleep(std::chrono::milliseconds(ms));
        ++*c;
      }(counter, 5 * i));
    co_await with_timeout(5s, tasks.join());
    co_return counter->load();
  }());
  EXPECT_EQ(done, 4);
}

}  // namespace
}  // namespace olva::base::async
