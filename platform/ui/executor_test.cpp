/*
 * Checks the UI executors and the runtime bridge through TestApp, mostly by logging from inside
 * tasks and comparing the log after each step. Spawning only queues a task: running until idle
 * starts it and lets it reach its first wait, and stepping the clock then brings timers due.
 * Several tests drop a task handle, an entity or the whole application to see that a parked task
 * goes no further.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async/timer.h"
#include "ui/runtime_bridge.h"
#include "ui/test_app.h"

using namespace std::chrono_literals;

namespace olva::ui {
namespace {

// The name reaches the log only when the wait ends, so a missing name shows a task cancelled or
// still parked. The log must outlive the task, which holds a bare pointer to it.
Task<void> tick_after(AsyncApp cx, Duration d, std::vector<std::string>* log, std::string name) {
  co_await cx.timer(d);
  log->push_back(name);
}

TEST(ForegroundExecutor, RunsPostedWorkInOrderOnTheCallingThread) {
  TestApp t;
  std::vector<int> order;
  auto& fg = t.application().foreground();
  fg.post([&] {
    order.push_back(1);
    fg.post([&] { order.push_back(3); });  // queued behind what was already there
  });
  fg.post([&] { order.push_back(2); });
  // Joining before the queue runs fixes the place of 4. The queue then holds 1, 2 and 4, and
  // running 1 adds 3 behind them, which gives 1, 2, 4, 3.
  std::thread other([&] { fg.post([&] { order.push_back(4); }); });
  other.join();
  EXPECT_TRUE(order.empty());
  t.run_until_idle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 3}));
}

TEST(ForegroundExecutor, TimersFireAtTheirOwnInstantsOnTheManualClock) {
  TestApp t;
  std::vector<std::string> log;
  auto start = t.now();
  auto a = t.app().spawn([&](AsyncApp cx) { return tick_after(cx, 500ms, &log, "500"); });
  auto b = t.app().spawn([&](AsyncApp cx) { return tick_after(cx, 33ms, &log, "33"); });
  auto c = t.app().spawn([&](AsyncApp cx) { return tick_after(cx, 2s, &log, "2000"); });
  std::vector<Instant> fired_at;
  auto probe = t.app().spawn([&](AsyncApp cx) -> Task<void> {
    for (int i = 0; i < 3; ++i) {
      co_await cx.timer(200ms);
      fired_at.push_back(cx.lock()->now());
    }
  });
  // All four tasks arm their first timer here with the clock still at start, so the deadlines
  // below count from there.
  t.run_until_idle();
  EXPECT_TRUE(log.empty());
  // One millisecond short of the 500 ms timer: 33 is logged and the probe has fired at 200 and
  // 400.
  t.advance_clock(499ms);
  EXPECT_EQ(log, std::vector<std::string>{"33"});
  t.advance_clock(1ms);
  EXPECT_EQ(log, (std::vector<std::string>{"33", "500"}));
  // Goes from 500 to 2500 ms, which passes the probe's last deadline at 600 and the 2 s timer.
  t.advance_clock(2s);
  EXPECT_EQ(log, (std::vector<std::string>{"33", "500", "2000"}));
  // A repeating timer steps through each deadline, not straight to the end.
  EXPECT_EQ(fired_at, (std::vector<Instant>{start + 200ms, start + 400ms, start + 600ms}));
}

TEST(ForegroundExecutor, DroppingATaskCancelsItAtItsWait) {
  TestApp t;
  std::vector<std::string> log;
  auto& fg = t.application().foreground();
  auto task = t.app().spawn([&](AsyncApp cx) { return tick_after(cx, 100ms, &log, "late"); });
  // The task has to reach its wait first, or there would be no timer to withdraw.
  t.run_until_idle();
  EXPECT_EQ(fg.timer_count(), 1u);
  task.reset();
  EXPECT_EQ(fg.timer_count(), 0u);  // the wait withdrew its timer
  t.advance_clock(1s);
  EXPECT_TRUE(log.empty());

  // A task dropped before its first turn never starts.
  bool started = false;
  auto never = t.app().spawn([&](AsyncApp) -> Task<void> {
    started = true;
    co_return;
  });
  never.reset();
  t.run_until_idle();
  EXPECT_FALSE(started);
}

TEST(ForegroundExecutor, AwaitingATaskGivesItsValueOrItsException) {
  TestApp t;
  auto inner = [](AsyncApp cx, int v) -> Task<int> {
    co_await cx.timer(10ms);
    if (v < 0) throw std::runtime_error("negative");
    co_return v * 2;
  };
  auto outer = t.app().spawn([&](AsyncApp cx) -> Task<std::string> {
    int a = co_await inner(cx, 21);
    try {
      (void)co_await inner(cx, -1);
    } catch (const std::runtime_error& e) {
      co_return std::to_string(a) + " " + e.what();
    }
    co_return "no exception";
  });
  // The two inner waits follow one another, 10 ms each, so 20 ms is just enough. The first gives
  // 21 * 2 = 42 and the second throws at its co_await.
  t.advance_clock(20ms);
  ASSERT_TRUE(outer.is_ready());
  EXPECT_EQ(outer.take(), "42 negative");
}

TEST(ForegroundExecutor, DetachedTasksRunToTheirEndAndGoWithTheApplication) {
  // Declared outside the block so that it outlives the application and can be checked after the
  // one-hour task was destroyed.
  std::vector<std::string> log;
  {
    TestApp t;
    auto& fg = t.application().foreground();
    fg.detach(tick_after(t.app().to_async(), 10ms, &log, "short"));
    fg.detach(tick_after(t.app().to_async(), 1h, &log, "never"));
    t.advance_clock(10ms);
    EXPECT_EQ(log, std::vector<std::string>{"short"});
    EXPECT_EQ(fg.detached_count(), 1u);
  }
  EXPECT_EQ(log, std::vector<std::string>{"short"});
}

TEST(ForegroundExecutor, ATaskOwnedByAnEntityEndsWithIt) {
  struct Poller {
    int polls = 0;
    Task<void> loop;
  };
  TestApp t;
  auto poller = t.app().new_entity<Poller>([](Context<Poller>& cx) {
    Poller p;
    // The loop gets only a weak handle: a strong one would keep alive the entity that owns the
    // task, and neither would end.
    p.loop = cx.spawn([](WeakEntity<Poller> self, AsyncApp cx) -> Task<void> {
      for (;;) {
        co_await cx.timer(500ms);
        auto app = cx.lock();
        auto r = self.update(*app, [](Poller& p, Context<Poller>&) { ++p.polls; });
        if (!r) co_return;
      }
    });
    return p;
  });
  t.advance_clock(1500ms);
  // Polls fall at 500, 1000 and 1500 ms; the last is due exactly at the end of the step.
  EXPECT_EQ(*t.app().read(poller, [](const Poller& p) { return p.polls; }), 3);
  poller = {};
  t.run_until_idle();
  EXPECT_EQ(t.application().foreground().timer_count(), 0u);
}

TEST(ForegroundExecutor, ATaskThatDropsTheLastHandleOfItsOwnerEndsAtItsNextWait) {
  struct Owner {
    Task<void> task;
  };
  TestApp t;
  bool after_drop = false, after_wait = false;
  WeakEntity<Owner> weak;
  {
    auto owner = t.app().insert_entity(Owner{});
    weak = owner.downgrade();
    (void)t.app().update(owner, [&](Owner& o, Context<Owner>& cx) {
      // The captured copy outlives the local owner, which ends with the block, so the first turn
      // starts with keep as the last strong handle.
      o.task = cx.spawn([&, keep = owner](WeakEntity<Owner>, AsyncApp cx) mutable -> Task<void> {
        keep = {};  // the last strong handle: the owner, and with it this task, must outlive this turn
        (void)cx.update([](App&) {});  // an update's end flushes effects, but not this release
        after_drop = true;
        co_await cx.timer(10ms);
        after_wait = true;
      });
    });
  }
  t.run_until_idle();
  EXPECT_TRUE(after_drop);
  EXPECT_FALSE(weak.alive());  // released once the task had parked, which ended it there
  t.advance_clock(1s);
  EXPECT_FALSE(after_wait);
}

TEST(BackgroundExecutor, DeterministicJobsReturnToTheForeground) {
  TestApp t;
  std::vector<std::string> log;
  auto task = t.app().spawn([&](AsyncApp cx) -> Task<int> {
    log.push_back("before");
    int v = co_await cx.background([] { return 6 * 7; });
    log.push_back("after");
    co_return v;
  });
  EXPECT_EQ(t.run(std::move(task)), 42);
  EXPECT_EQ(log, (std::vector<std::string>{"before", "after"}));

  auto failing = t.app().spawn([](AsyncApp cx) -> Task<std::string> {
    try {
      // The job's exception is stored with its result and thrown again here, at the await on the
      // UI side.
      co_await cx.background([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  });
  EXPECT_EQ(t.run(std::move(failing)), "disk gone");
}

TEST(BackgroundExecutor, DroppingTheTaskAsksARealThreadJobToStop) {
  TestApp t(TestAppOptions{.background_threads = 1});
  std::atomic<bool> running{false}, stopped{false};
  bool resumed = false;
  auto task = t.app().spawn([&](AsyncApp cx) -> Task<void> {
    co_await cx.background([&](std::stop_token stop) {
      running = true;
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      stopped = true;
    });
    resumed = true;
  });
  // Starts the task, which submits the job. The loop below then makes sure the job is running, so
  // that the reset meets it midway and not in the queue.
  t.application().foreground().run_queued();
  while (!running) std::this_thread::sleep_for(1ms);
  task.reset();
  t.run_until_idle();  // waits for the abandoned job's (dropped) result
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(resumed);
  EXPECT_EQ(t.application().background().outstanding(), 0u);
}

base::async::Task<int> add_on_runtime(int a, int b) {
  co_await base::async::sleep(1ms);
  co_return a + b;
}

// The destructor of mark sets the flag when the coroutine frame is destroyed, which tells a
// cancelled coroutine from one merely left at its sleep.
base::async::Task<int> forever_on_runtime(std::shared_ptr<std::atomic<bool>> unwound) {
  struct Mark {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Mark() { *flag = true; }
  } mark{unwound};
  co_await base::async::sleep(1h);
  co_return 0;
}

TEST(RuntimeBridge, RuntimeWorkComesBackToTheUiThreadAndIsCancelledWithItsTask) {
  auto rt = std::make_shared<base::async::Runtime>(1, 1);
  TestApp t(TestAppOptions{.background_threads = 0});
  auto none = t.run(on_runtime(t.app(), add_on_runtime(1, 2)));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "no runtime has been handed to the UI");

  set_runtime(t.app(), rt);
  auto sum = t.app().spawn([](AsyncApp cx) -> Task<base::Result<int>> {
    co_return co_await on_runtime(*cx.lock(), add_on_runtime(2, 3));
  });
  auto& fg = t.application().foreground();
  for (int i = 0; i < 2000 && !sum.is_ready(); ++i) {
    t.run_until_idle();
    // Blocks until the runtime's side posts. A post that came after run_until_idle is already in
    // the queue, so the wait then returns at once.
    if (!sum.is_ready()) fg.wait_for_work(std::nullopt);
  }
  ASSERT_TRUE(sum.is_ready());
  EXPECT_EQ(*sum.take(), 5);

  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto stuck = t.app().spawn([unwound](AsyncApp cx) -> Task<base::Result<int>> {
    co_return co_await on_runtime(*cx.lock(), forever_on_runtime(unwound));
  });
  t.run_until_idle();
  stuck.reset();  // the runtime task is cancelled and has unwound when this returns
  EXPECT_TRUE(*unwound);
}

}  // namespace
}  // namespace olva::ui
