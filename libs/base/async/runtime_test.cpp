#include <gtest/gtest.h>

#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>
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

// Read through a pointer the compiler cannot see through: get_id is declared const, so in a
// coroutine its value could otherwise be kept across a suspension.
std::thread::id (*volatile this_thread_id)() = [] { return std::this_thread::get_id(); };

TEST(Runtime, BlockingRunsOffTheIoThreadsAndCarriesValuesAndExceptions) {
  Runtime rt(2, 2);
  auto [io_thread, pool_thread, value] = rt.block_on([]() -> Task<std::tuple<std::thread::id, std::thread::id, int>> {
    auto here = this_thread_id();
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

// The blocking pool starts its threads as jobs need them: jobs one after another share one thread,
// and jobs that wait for each other get one each.
TEST(Runtime, BlockingThreadsStartAsTheWorkNeedsThem) {
  Runtime rt(1, 3);
  std::vector<std::thread::id> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(rt.block_on(rt.blocking([] { return std::this_thread::get_id(); })));
  // Jobs one after another reuse a waiting worker. A job can be posted in the moment between its
  // predecessor handing back its result and that worker waiting again, so one more may start.
  std::sort(seen.begin(), seen.end());
  EXPECT_LE(std::unique(seen.begin(), seen.end()) - seen.begin(), 2);

  std::atomic<int> arrived{0};
  auto meet = [&arrived] {
    ++arrived;
    return wait_for([&] { return arrived.load() == 3; });
  };
  auto all = rt.block_on([](std::function<bool()> job) -> Task<int> {
    std::atomic<int> met{0};
    auto one = [&met](std::function<bool()> j) -> Task<void> {
      if (co_await blocking(std::move(j))) ++met;
    };
    TaskSet tasks;
    for (int i = 0; i < 3; ++i) tasks.spawn(one(job));
    co_await tasks.join();
    co_return met.load();
  }(meet));
  EXPECT_EQ(all, 3);
}

TEST(Runtime, BlockingPastItsDeadlineEndsTheWaitAndAsksTheJobToStop) {
  Runtime rt(1, 1);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto started = Clock::now();
  auto r = rt.block_on(blocking_for(20ms, [](std::stop_token stop, std::shared_ptr<std::atomic<bool>> seen) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    seen->store(true);
    return 1;
  }, stopped));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::timed_out);
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_TRUE(wait_for([&] { return stopped->load(); }));
  // In time, the value comes back as it is.
  EXPECT_EQ(rt.block_on(blocking_for(5s, [] { return 3; })).value(), 3);
}

TEST(Runtime, ShutdownLeavesAStuckBlockingJobBehindAfterItsJoinLimit) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  testing::internal::CaptureStderr();
  auto t0 = Clock::now();
  {
    Runtime rt(1, 1, 50ms);
    // A job that ignores its token: only the test's promise lets it end.
    auto r = rt.block_on(blocking_for(5ms, [](std::shared_future<void> f, std::shared_ptr<std::atomic<bool>> done) {
      f.wait();
      done->store(true);
    }, released, finished));
    EXPECT_FALSE(r);
  }
  auto took = Clock::now() - t0;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_LT(took, 2s);
  EXPECT_NE(err.find("1 blocking job(s) still running at shutdown were left behind"), std::string::npos) << err;
  EXPECT_FALSE(finished->load());
  release.set_value();  // the abandoned thread ends on its own, touching nothing of the runtime
  EXPECT_TRUE(wait_for([&] { return finished->load(); }));
}

TEST(Runtime, BlockingJobsKnowTheirOwnRuntimeWhileSeveralRun) {
  Runtime first(1), second(1);
  auto which = [](Runtime* expected) -> Task<bool> {
    bool io_thread = &Runtime::current() == expected;
    bool job = co_await blocking([expected] { return &Runtime::current() == expected; });
    co_return io_thread && job;
  };
  EXPECT_TRUE(second.block_on(which(&second)));
  EXPECT_TRUE(first.block_on(which(&first)));
  second.shutdown();
  first.shutdown();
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

// ---- task scopes ----

/// What the owner's frame holds and its children touch, even while they unwind.
struct Board {
  std::mutex mutex;
  std::vector<int> marks;
  void mark(int i) {
    std::lock_guard lock(mutex);
    marks.push_back(i);
  }
};

/// A child that uses its owner's frame: it waits until cancelled, then takes a while to clean up
/// (as a child closing a connection would), then writes into the owner's board.
Task<void> child_of(Board& board, int i, std::atomic<int>& started) {
  ++started;
  try {
    co_await sleep(1h);
  } catch (const boost::system::system_error&) {
    // cancelled: clean up below, with cancellation reset so that the cleanup may wait
  }
  co_await boost::asio::this_coro::reset_cancellation_state();
  co_await sleep(20ms);
  board.mark(i);
}

TEST(TaskScope, CancelledOwnerWaitsForChildrenThatUseItsFrame) {
  Runtime rt(4, 1);
  std::atomic<int> started = 0;
  // The owner is cancelled by the time limit while its children run; it must not go on (and free
  // its board) before every child has written its mark. ASan catches a write into a freed frame.
  auto owner = [](std::atomic<int>& started, std::size_t& marks) -> Task<void> {
    Board board;
    struct Count {
      Board& board;
      std::size_t& out;
      ~Count() { out = board.marks.size(); }  // read as the owner's frame unwinds
    } count{board, marks};
    co_await with_task_scope([&](TaskScope& scope) -> Task<void> {
      for (int i = 0; i < 3; ++i) scope.spawn(child_of(board, i, started));
      co_await sleep(1h);
    });
  };
  std::size_t marks = 0;
  auto r = rt.block_on(with_timeout(30ms, owner(started, marks)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::timed_out);
  EXPECT_EQ(started, 3);
  EXPECT_EQ(marks, 3u);  // all children ended before the owner's frame went on
}

TEST(TaskScope, BodyValueAndExceptionPassThroughAfterTheChildrenEnd) {
  Runtime rt(2, 1);
  std::atomic<int> ended = 0, started = 0;
  int v = rt.block_on([](std::atomic<int>& ended, std::atomic<int>& started) -> Task<int> {
    co_return co_await with_task_scope([&](TaskScope& scope) -> Task<int> {
      for (int i = 0; i < 2; ++i) scope.spawn(park_forever(ended, started));
      co_await sleep(5ms);
      co_return 42;  // the children still running are cancelled and joined
    });
  }(ended, started));
  EXPECT_EQ(v, 42);
  EXPECT_EQ(ended, 2);
  EXPECT_THROW(rt.block_on([](std::atomic<int>& ended, std::atomic<int>& started) -> Task<void> {
                 co_await with_task_scope([&](TaskScope& scope) -> Task<void> {
                   scope.spawn(park_forever(ended, started));
                   co_await sleep(5ms);
                   throw std::runtime_error("body failed");
                 });
               }(ended, started)),
               std::runtime_error);
  EXPECT_EQ(ended, 3);
  // Children left to end on their own: join waits for them.
  int sum = rt.block_on([]() -> Task<int> {
    std::atomic<int> total = 0;
    co_await with_task_scope([&](TaskScope& scope) -> Task<void> {
      for (int i = 1; i <= 3; ++i)
        scope.spawn([](std::atomic<int>& t, int n) -> Task<void> {
          co_await sleep(std::chrono::milliseconds(n));
          t += n;
        }(total, i));
      co_await scope.join();
    });
    co_return total.load();
  }());
  EXPECT_EQ(sum, 6);
}

TEST(TaskScope, AChildsFailureIsReported) {
  Runtime rt(2, 1);
  testing::internal::CaptureStderr();
  int v = rt.block_on([]() -> Task<int> {
    co_return co_await with_task_scope([](TaskScope& scope) -> Task<int> {
      scope.spawn([]() -> Task<void> {
        co_await sleep(1ms);
        throw std::runtime_error("the child broke");
      }());
      co_await scope.join();
      co_return 7;
    });
  }());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(v, 7);
  EXPECT_NE(err.find("a background task failed"), std::string::npos) << err;
  EXPECT_NE(err.find("the child broke"), std::string::npos) << err;
}

TEST(TaskSet, ABlockedShutdownOffTheRuntimeEndsWhenTheRuntimeStops) {
  auto rt = std::make_unique<Runtime>(2, 1);
  TaskSet tasks(rt->executor());
  std::atomic<int> started = 0;
  // A task that will not end when cancelled: only the runtime's stop can end the wait for it.
  tasks.spawn([](std::atomic<int>& started) -> Task<void> {
    ++started;
    try {
      co_await sleep(1h);
    } catch (const boost::system::system_error&) {
      // ignores the cancel
    }
    co_await boost::asio::this_coro::reset_cancellation_state();
    co_await sleep(1h);
  }(started));
  ASSERT_TRUE(wait_for([&] { return started == 1; }));
  std::atomic<bool> returned = false;
  std::thread waiter([&] {
    tasks.shutdown_blocking();
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned);
  rt->shutdown();
  waiter.join();
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace olva::base::async

namespace olva::base::async {
namespace {

TEST(TaskFailures, CancellationsFoldedTogetherAreNoFailureButOtherErrorsAre) {
  auto aborted = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
  auto broken = std::make_exception_ptr(std::runtime_error("disk on fire"));
  struct Case {
    std::exception_ptr error;
    bool reported;
  } cases[] = {
      {aborted, false},
      {std::make_exception_ptr(boost::asio::multiple_exceptions(aborted)), false},
      {broken, true},
      {std::make_exception_ptr(boost::asio::multiple_exceptions(broken)), true},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    report_task_failure(c.error);
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("a background task failed") != std::string::npos, c.reported) << out;
  }
}

}  // namespace
}  // namespace olva::base::async
