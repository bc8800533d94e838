#include "base/async/task_set.h"
#include "core/pane/tasks/files_refresher.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <fstream>
#include <future>

#include "base/async/timer.h"
#include "base/testing/manual_clock.h"
#include "base/testing/temp.h"
#include "core/pane/tasks/ticker.h"

namespace olva::core::pane {
namespace {

namespace fs = std::filesystem;
namespace proto = protocol;
using namespace std::chrono_literals;
using base::async::Task;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

/// The ticks of a clock the test moves.
TickClock manual_ticks(const base::testing::ManualClock& clock) {
  return {[clock] { return clock.now(); }, [clock](base::async::Clock::time_point at) { return clock.sleep_until(at); }};
}

std::vector<std::string> names(const proto::FilesState& s) {
  std::vector<std::string> out;
  for (const auto& e : s.entries) out.push_back(std::string(e.depth * 2, ' ') + e.name);
  return out;
}

class FilesRefresher : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_.path() / "sub");
    touch(dir_.path() / "sub" / "inner.txt");
    touch(dir_.path() / "a.txt");
    touch(dir_.path() / ".hidden");
    proto::FilesState initial;
    initial.root = dir_.path().string();
    pane_.state = std::make_shared<PaneShared<proto::FilesState>>("f1", initial);
    pane_.commands_lock = std::make_shared<std::mutex>();
  }
  void TearDown() override {
    stop();
    EXPECT_TRUE(eventually([&] { return ended_->load(); }));
  }

  /// Marks `ended` once `task` is over, however it ends.
  static Task<void> marking_end(Task<void> task, std::shared_ptr<std::atomic<bool>> ended) {
    struct Mark {
      std::shared_ptr<std::atomic<bool>> ended;
      ~Mark() { *ended = true; }
    } mark{std::move(ended)};
    co_await std::move(task);
  }

  /// Starts the refresher as the connection's slot would, on the test's clock.
  void start() {
    auto task = start_files_refresher(pane_, refresh_, Outgoing(tx_, nullptr), connection_gone_of(tx_), kTick,
                                      manual_ticks(clock_));
    slot_.emplace(runtime_.executor());
    slot_->spawn(marking_end(std::move(task), ended_));
  }
  /// Cancels the task as its slot would.
  void stop() {
    if (slot_) slot_->cancel();
  }

  /// A `files` answer already sent to the connection, without waiting.
  std::optional<proto::FilesState> sent() {
    while (auto got = rx_.try_recv())
      if (auto* files = std::get_if<proto::response::Files>(&*got)) return files->state;
    return std::nullopt;
  }
  /// The next `files` answer sent to the connection, waiting at most `limit`.
  std::optional<proto::FilesState> next(std::chrono::milliseconds limit = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = rx_.try_recv();
      if (got) {
        if (auto* files = std::get_if<proto::response::Files>(&*got)) return files->state;
        continue;
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
  template <class F>
  bool eventually(F&& ok, std::chrono::milliseconds limit = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  static constexpr std::chrono::seconds kTick{1};
  base::testing::TempDir dir_;
  base::testing::ManualClock clock_;
  base::async::Runtime runtime_{2};
  FilesRefreshTarget pane_;
  std::shared_ptr<FilesRefreshState> refresh_ = std::make_shared<FilesRefreshState>();
  std::pair<base::async::mpsc::Sender<proto::Response>, base::async::mpsc::Receiver<proto::Response>> queue_ =
      base::async::mpsc::channel<proto::Response>(1024);
  base::async::mpsc::Sender<proto::Response>& tx_ = queue_.first;
  base::async::mpsc::Receiver<proto::Response>& rx_ = queue_.second;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<base::async::TaskSet> slot_;  // last: the task ends before what it uses
};

TEST_F(FilesRefresher, SendsTheListingAtOnceThenWhatChangesOnDiskOrInTheRecord) {
  start();  // the clock stays put: only the immediate first tick and record changes drive it here
  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(names(*first), (std::vector<std::string>{"sub", "a.txt"}));
  EXPECT_EQ(names(pane_.state->snapshot()), names(*first));  // stored for every watcher

  // A change of the shared record (here: expand "sub", show hidden) is re-read and sent.
  pane_.state->update([&](proto::FilesState& s) {
    s.show_hidden = true;
    s.entries[0].expanded = true;
  });
  std::optional<proto::FilesState> now;
  ASSERT_TRUE(eventually([&] {
    if (auto n = next(50ms)) now = n;
    return now && names(*now) == std::vector<std::string>{"sub", "  inner.txt", ".hidden", "a.txt"};
  })) << (now ? ::testing::PrintToString(names(*now)) : "nothing");

  // What is unchanged is not sent again: the next answer is the one for the next change.
  pane_.state->update([&](proto::FilesState& s) { s.show_hidden = false; });
  auto after = next();
  ASSERT_TRUE(after);
  EXPECT_EQ(names(*after), (std::vector<std::string>{"sub", "  inner.txt", "a.txt"}));
}

TEST_F(FilesRefresher, TheClockPicksUpNewFiles) {
  start();
  ASSERT_TRUE(next());
  ASSERT_TRUE(clock_.wait_for_sleepers(1));  // done with its first listing, it waits for the clock
  touch(dir_.path() / "b.txt");
  EXPECT_FALSE(sent());  // nothing looks before the next tick
  clock_.advance(kTick);
  auto now = next();
  ASSERT_TRUE(now);
  EXPECT_EQ(names(*now), (std::vector<std::string>{"sub", "a.txt", "b.txt"}));
}

TEST_F(FilesRefresher, EndsWhenTheConnectionGoes) {
  start();
  ASSERT_TRUE(next());
  rx_.close();
  EXPECT_TRUE(eventually([&] { return ended_->load(); }, 1000ms));
}

TEST_F(FilesRefresher, EndsWhenCancelledByTheNextStreamOfItsConnection) {
  start();
  ASSERT_TRUE(next());
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  stop();
  EXPECT_TRUE(eventually([&] { return ended_->load(); }, 1000ms));
  EXPECT_EQ(clock_.sleepers(), 0u);  // nothing waits for the clock any more
  touch(dir_.path() / "late.txt");
  clock_.advance(10 * kTick);
  EXPECT_FALSE(sent());
}

TEST_F(FilesRefresher, EndsOnAClosedPaneAfterSendingIt) {
  start();
  ASSERT_TRUE(next());
  pane_.state->update([](proto::FilesState& s) { s.closed = true; });
  auto last = next();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->closed);
  EXPECT_TRUE(eventually([&] { return ended_->load(); }, 1000ms));
}

TEST_F(FilesRefresher, AFailedListingIsShownAndAFailingStepEndsQuietly) {
  pane_.lister = [](const proto::FilesState&) -> base::Result<std::vector<proto::FileEntry>> {
    return base::fail(base::ErrorKind::io, "the folder is gone");
  };
  start();
  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->error, "the folder is gone");

  pane_.lister = [](const proto::FilesState&) -> base::Result<std::vector<proto::FileEntry>> {
    throw std::runtime_error("broken");
  };
  // A new watch with a step that throws: no answer, and the task ends.
  stop();
  ASSERT_TRUE(eventually([&] { return ended_->load(); }));
  *ended_ = false;
  start();
  EXPECT_TRUE(eventually([&] { return ended_->load(); }));
  EXPECT_FALSE(sent());  // its one step threw before sending
}

TEST_F(FilesRefresher, StepStopsOnceTheWatchIsOver) {
  auto out = Outgoing(tx_, nullptr);
  EXPECT_FALSE(run_files_refresh_step(*refresh_, pane_, out, true, false));
  ASSERT_TRUE(sent());
  EXPECT_FALSE(run_files_refresh_step(*refresh_, pane_, out, false, false));
  EXPECT_FALSE(sent());  // the same listing is not sent twice
  EXPECT_FALSE(run_files_refresh_step(*refresh_, pane_, out, true, false));
  EXPECT_TRUE(sent());  // unless it is the first of a watch
  refresh_->over = true;
  EXPECT_TRUE(run_files_refresh_step(*refresh_, pane_, out, true, false));
  EXPECT_FALSE(sent());
  refresh_->over = false;
  rx_.close();
  EXPECT_TRUE(run_files_refresh_step(*refresh_, pane_, out, true, false));  // the connection is gone
  *ended_ = true;
}

Task<void> tick_and_tell(CatchUpTicker& ticker, std::promise<void>& ticked) {
  co_await ticker.tick();
  ticked.set_value();
}

TEST(CatchUpTicker, MissedTicksComeBackToBackAndAWaitEndsWithTheClock) {
  base::testing::ManualClock clock;
  base::async::Runtime runtime(1);
  CatchUpTicker ticker(40ms, manual_ticks(clock));
  runtime.block_on(ticker.tick());  // the first is immediate
  EXPECT_FALSE(ticker.due());
  clock.advance(130ms);  // three periods missed
  std::vector<bool> due;
  for (int i = 0; i < 4; ++i) {
    due.push_back(ticker.due());
    if (due.back()) runtime.block_on(ticker.tick());
  }
  EXPECT_EQ(due, (std::vector<bool>{true, true, true, false}));

  // The next one is at 160 ms: a tick() waits on the clock until it gets there.
  std::promise<void> ticked;
  auto done = ticked.get_future();
  base::async::TaskSet tasks(runtime.executor());
  tasks.spawn(tick_and_tell(ticker, ticked));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(30ms);
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(ticker.due());
}

}  // namespace
}  // namespace olva::core::pane
