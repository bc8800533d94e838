/*
 * Exercises the broadcast, watch, oneshot and mpsc channels, from plain threads through their
 * non-waiting calls and from coroutines that block_on runs to completion on one shared runtime.
 * Coroutine lambdas take their channel ends as parameters, so the ends live in the coroutine frame
 * and drop when it finishes. Dropping an end is how the tests close a channel: where a structured
 * binding must go early, it is moved into a block-local variable. Spawned tasks report back
 * through an mpsc channel, a flag or TaskSet::join, and failures inside a coroutine are thrown,
 * because ASSERT macros use a plain return.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/async/broadcast.h"
#include "base/async/mpsc.h"
#include "base/async/oneshot.h"
#include "base/async/runtime.h"
#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "base/async/watch.h"

namespace olva::base::async {
namespace {

using namespace std::chrono_literals;

// Which halves copy: the sides with many handles; the sides with one only move.
template <class H>
constexpr bool copies_and_moves = std::is_copy_constructible_v<H> && std::is_copy_assignable_v<H> &&
                                  std::is_nothrow_move_constructible_v<H> && std::is_nothrow_move_assignable_v<H>;
template <class H>
constexpr bool only_moves = !std::is_copy_constructible_v<H> && !std::is_copy_assignable_v<H> &&
                            std::is_nothrow_move_constructible_v<H> && std::is_nothrow_move_assignable_v<H>;
// One consumer, so only the sending half copies.
static_assert(copies_and_moves<mpsc::Sender<int>> && only_moves<mpsc::Receiver<int>>);
static_assert(only_moves<oneshot::Sender<int>> && only_moves<oneshot::Receiver<int>>);
// Both halves copy here: several senders may feed several receivers, each with its own reading
// position.
static_assert(copies_and_moves<broadcast::Sender<int>> && copies_and_moves<broadcast::Receiver<int>>);
// The reverse of mpsc: one writer, many readers.
static_assert(only_moves<watch::Sender<int>> && copies_and_moves<watch::Receiver<int>>);

// Every wait in these tests is bounded: a lost wake-up fails the test instead of hanging it.
template <class T>
struct IsResult : std::false_type {};
// Matches a task type that already carries its own error, so that bounded can hand that error to
// the test rather than unwrap it.
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// A task that itself yields a Result gets it back whole, so an outcome such as closed stays
// visible to the test; another value is unwrapped, and void returns nothing. The choice must be
// made with if constexpr, since the unwrapping branch would not compile for void. An error of kind
// timed_out throws in either case, even when the task itself produced it.
template <class T>
Task<T> bounded(Task<T> task) {
  auto r = co_await with_timeout(5s, std::move(task));
  if (!r && r.error().kind == ErrorKind::timed_out) throw std::runtime_error("test step timed out");
  if constexpr (IsResult<T>::value) {
    co_return r;
  } else if constexpr (!std::is_void_v<T>) {
    co_return std::move(*r);
  }
}

// Built on first use and then shared, so the tests do not each pay for starting a runtime.
Runtime& rt() {
  static Runtime runtime(4, 2);
  return runtime;
}

using BRecv = std::expected<int, broadcast::RecvError>;

// A receive outcome as text: "3", "lagged 6", "closed", "empty".
std::string show(const BRecv& r) {
  if (r) return std::to_string(*r);
  switch (r.error().kind) {
    case broadcast::RecvError::Kind::lagged: return "lagged " + std::to_string(r.error().missed);
    case broadcast::RecvError::Kind::closed: return "closed";
    case broadcast::RecvError::Kind::empty: return "empty";
  }
  // Reached only if kind holds a value outside the enumeration. With no default case, the compiler
  // can warn when a new kind is not handled above.
  return "?";
}

TEST(Broadcast, SlowReceiverIsToldHowManyItMissedThenResumesAtOldest) {
  auto [tx, fast] = broadcast::channel<int>(4);
  auto slow = tx.subscribe();
  // The result of send is the number of receivers. It is 2 because fast counts although it never
  // reads.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(tx.send(i), 2u);
  // Capacity 4: values 0..5 are gone, 6..9 kept.
  EXPECT_EQ(show(slow.try_recv()), "lagged 6");
  // The lag report moved slow to the oldest kept value, so the next four reads are 6, 7, 8 and 9
  // without a gap.
  for (int i = 6; i < 10; ++i) EXPECT_EQ(show(slow.try_recv()), std::to_string(i));
  EXPECT_EQ(show(slow.try_recv()), "empty");
  // A lag report is once per gap; a new gap reports again.
  for (int i = 10; i < 15; ++i) tx.send(i);
  // slow had read up to 9, and 10..14 are five values for four slots: only 10 is overwritten, so
  // one is missed and reading goes on at 11.
  EXPECT_EQ(show(slow.try_recv()), "lagged 1");
  EXPECT_EQ(show(slow.try_recv()), std::to_string(11));
}

TEST(Broadcast, ClosesAfterLastSenderOnlyOnceDrained) {
  auto [tx, rx] = broadcast::channel<int>(8);
  // A second sender is needed to show that dropping the first one does not close the channel.
  auto tx2 = tx;
  tx.send(1);
  tx2.send(2);
  { auto gone = std::move(tx); }
  EXPECT_EQ(show(rx.try_recv()), std::to_string(1));
  { auto gone = std::move(tx2); }
  // Buffered values still come out after the last sender is gone, then closed for good.
  EXPECT_EQ(show(rx.try_recv()), std::to_string(2));
  EXPECT_EQ(show(rx.try_recv()), "closed");
  // Closed is a lasting state: asking again gives the same answer rather than empty.
  EXPECT_EQ(show(rx.try_recv()), "closed");
}

TEST(Broadcast, WaitingReceiversWakeOnSendAndOnClose) {
  auto [tx, rx] = broadcast::channel<int>(64);
  auto rx2 = tx.subscribe();
  auto got = rt().block_on([](broadcast::Sender<int> tx, broadcast::Receiver<int> a,
                              broadcast::Receiver<int> b) -> Task<std::vector<BRecv>> {
    auto [out_tx, out_rx] = mpsc::unbounded_channel<BRecv>();
    TaskSet tasks;
    // Forwards each outcome, the final closed included, so the test can count what a reader saw
    // before the task ends.
    auto reader = [](broadcast::Receiver<int> r, mpsc::Sender<BRecv> out) -> Task<void> {
      for (;;) {
        auto v = co_await r.recv();
        out.try_send(v);
        if (!v && v.error().kind == broadcast::RecvError::Kind::closed) co_return;
      }
    };
    tasks.spawn(reader(std::move(a), out_tx));
    tasks.spawn(reader(std::move(b), out_tx));
    co_await sleep(20ms);  // both readers are parked in recv()
    tx.send(7);
    { auto gone = std::move(tx); }
    // Two readers report 7 and then closed, which makes four outcomes. The count has to end the
    // loop: out_tx is still alive in this frame, so out_rx would not end by itself.
    std::vector<BRecv> seen;
    while (seen.size() < 4) seen.push_back(*co_await bounded(out_rx.recv()));
    co_await bounded(tasks.join());
    co_return seen;
  }(std::move(tx), std::move(rx), std::move(rx2)));
  std::vector<std::string> shown;
  for (const auto& r : got) shown.push_back(show(r));
  // The two readers run independently and their reports may interleave in different ways, so they
  // are sorted before comparing.
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"7", "7", "closed", "closed"}));
}

TEST(Broadcast, UnderConcurrencyEveryValueIsSeenOrCountedAsMissed) {
  // A sender thread races several receiving tasks through a small buffer: each receiver must see
  // values in order, and what it saw plus what it was told it missed must be exactly what was sent.
  constexpr int kValues = 20000, kReceivers = 4;
  // Eight slots against 20000 values make overruns likely, but the totals must add up whether or
  // not a receiver lags.
  auto [tx, rx] = broadcast::channel<int>(8);
  std::vector<broadcast::Receiver<int>> receivers;
  for (int i = 0; i < kReceivers; ++i) receivers.push_back(tx.subscribe());
  { auto unused = std::move(rx); }
  auto accounts = rt().block_on([](std::vector<broadcast::Receiver<int>> receivers,
                                   broadcast::Sender<int> tx) -> Task<std::vector<std::string>> {
    auto [out_tx, out_rx] = mpsc::unbounded_channel<std::string>();
    TaskSet tasks;
    for (auto& r : receivers) {
      // No captures: this closure is a temporary that is gone after the spawn statement, while the
      // task runs on. Parameters are kept in the coroutine frame instead.
      tasks.spawn([](broadcast::Receiver<int> r, mpsc::Sender<std::string> out) -> Task<void> {
        std::uint64_t seen = 0, missed = 0;
        // Below the first value sent, 0, so that the first value passes the order check.
        int last = -1;
        for (;;) {
          auto v = co_await r.recv();
          if (v) {
            if (*v <= last) {
              out.try_send("out of order");
              co_return;
            }
            last = *v;
            ++seen;
          } else if (v.error().kind == broadcast::RecvError::Kind::lagged) {
            // A lag leaves last alone: the next value is still newer than the last one seen.
            missed += v.error().missed;
          } else {
            // Closed comes only after the buffer is drained, so the total is final here. A
            // receiver that saw 15000 values must have been told of 5000 missed ones.
            out.try_send(std::to_string(seen + missed));
            co_return;
          }
        }
      }(std::move(r), out_tx));
    }
    // The thread's closure owns the only sender. When the thread ends the sender goes with it,
    // which closes the channel and ends the receivers' loops.
    std::thread sender([tx = std::move(tx)]() mutable {
      for (int i = 0; i < kValues; ++i) tx.send(i);
    });
    std::vector<std::string> got;
    while (got.size() < kReceivers) got.push_back(*co_await bounded(out_rx.recv()));
    sender.join();
    co_return got;
  }(std::move(receivers), std::move(tx)));
  // An "out of order" report takes the place of a total and so fails this comparison too.
  EXPECT_EQ(accounts, std::vector<std::string>(kReceivers, std::to_string(kValues)));
}

TEST(Broadcast, SendWithoutReceiversDropsAndLateSubscriberStartsAtTail) {
  auto [tx, rx] = broadcast::channel<std::string>(2);
  { auto gone = std::move(rx); }
  // With nobody subscribed the value is not kept either: the later subscriber finds the channel
  // empty, not "lost".
  EXPECT_EQ(tx.send("lost"), 0u);
  auto late = tx.subscribe();
  EXPECT_EQ(late.try_recv().error().kind, broadcast::RecvError::Kind::empty);
  tx.send("seen");
  EXPECT_EQ(late.try_recv().value(), "seen");
}

TEST(Watch, SlowReaderSeesOnlyTheLatestValue) {
  auto [tx, rx] = watch::channel<int>(0);
  // The writer owns the sender, so the channel closes once 10000 has been sent.
  auto writer = std::thread([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= 10000; ++i) tx.send(i);
  });
  // The reader waits for changes while the writer races ahead; it must end on the last value and
  // never see the values go backwards.
  int last = rt().block_on([](watch::Receiver<int> rx) -> Task<int> {
    int prev = 0;
    for (;;) {
      auto changed = co_await bounded(rx.changed());
      // The value is copied out, which ends the borrow in this statement, before the next
      // co_await. Reading before looking at changed makes sure the final value is picked up on the
      // last round.
      int now = *rx.borrow();
      if (now < prev) throw std::runtime_error("watch went backwards");
      prev = now;
      if (!changed) co_return prev;  // sender gone, nothing unseen
      // The pause lets the writer get ahead, so that values are skipped.
      co_await sleep(1ms);
    }
  }(rx));
  writer.join();
  EXPECT_EQ(last, 10000);
  EXPECT_EQ(*rx.borrow(), 10000);
}

TEST(Watch, ChangedReportsUnseenValueBeforeClosed) {
  auto [tx, rx] = watch::channel<std::string>("a");
  // The initial value counts as seen; only later sends are changes.
  EXPECT_FALSE(rx.has_changed());
  tx.send("b");
  tx.send("c");
  EXPECT_TRUE(rx.has_changed());
  { auto gone = std::move(tx); }
  // Taking rx by reference is fine because block_on returns only after the coroutine is done. It
  // also marks the value as seen on the outer rx, which the copy further down relies on.
  auto results = rt().block_on([](watch::Receiver<std::string>& rx) -> Task<std::vector<bool>> {
    std::vector<bool> r;
    r.push_back(bool(co_await bounded(rx.changed())));
    r.push_back(bool(co_await bounded(rx.changed())));
    co_return r;
  }(rx));
  // Two sends merge into one change: the first wait reports the unseen "c" although the sender is
  // gone, and the second has nothing left but closed.
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  EXPECT_EQ(*rx.borrow(), "c");
  auto copy = rx;  // a copy remembers what was seen
  EXPECT_FALSE(copy.has_changed());
}

TEST(Watch, MovedFromHandlesReadButNeitherSendNorCount) {
  auto [tx, rx] = watch::channel<int>(1);
  auto tx2 = std::move(tx);
  auto rx2 = std::move(rx);
  EXPECT_EQ(tx2.receiver_count(), 1u);
  // Every call on a moved-from handle is safe: it reads the channel and changes nothing.
  tx.send(5);
  // The callback claims a change by returning true, yet the call is refused and the value stays 1.
  EXPECT_FALSE(tx.send_if_modified([](int& v) { return ++v, true; }));
  EXPECT_EQ(*tx.borrow(), 1);
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_EQ(*rx.borrow(), 1);
  EXPECT_EQ(*rx.borrow_and_update(), 1);
  EXPECT_FALSE(rx.has_changed());
  auto moved = rt().block_on(bounded(rx.changed()));
  // ASSERT rather than EXPECT, since reading error() below needs a result that holds one.
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, ErrorKind::closed);
  auto copy = rx;  // a copy of a moved-from receiver is no receiver either
  EXPECT_EQ(tx2.receiver_count(), 1u);
  // A moved-from sender can still subscribe, and this receiver is a real one: the count goes from
  // 1 to 2.
  auto sub = tx.subscribe();
  EXPECT_EQ(tx2.receiver_count(), 2u);
  tx2.send(2);
  EXPECT_TRUE(rx2.has_changed());
  EXPECT_TRUE(sub.has_changed());
  // The count stays 2: the old rx was not counted, and rx2 hands over its place together with its
  // unseen value.
  rx = std::move(rx2);  // a moved-from one takes a live one's place
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(tx2.receiver_count(), 2u);
  { auto gone = std::move(tx); }  // a moved-from sender closes nothing when it ends
  // The unseen 2 ends this wait with success.
  EXPECT_TRUE(rt().block_on(bounded(rx.changed())));
}

TEST(Oneshot, DroppedSenderEndsTheWaitWithClosed) {
  auto [tx, rx] = oneshot::channel<int>();
  auto r = rt().block_on([](oneshot::Receiver<int> rx, oneshot::Sender<int> tx) -> Task<Result<int>> {
    TaskSet tasks;
    // The sender lives in this task's frame and is dropped with it after the sleep. The delay
    // gives recv below time to be waiting already, so the drop has to wake it.
    tasks.spawn([]([[maybe_unused]] oneshot::Sender<int> tx) -> Task<void> {
      co_await sleep(20ms);
      // dropped here without sending
    }(std::move(tx)));
    co_return co_await bounded(rx.recv());
  }(std::move(rx), std::move(tx)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::closed);
}

TEST(Oneshot, ValueArrivesOnceAndSendFailsWithoutReceiver) {
  auto [tx, rx] = oneshot::channel<std::string>();
  EXPECT_EQ(rx.try_recv().error(), oneshot::TryRecvError::empty);
  // Joined at once, so the value is in place before the receive starts.
  std::thread([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send("hi")); }).join();
  EXPECT_EQ(rt().block_on(bounded(rx.recv())).value(), "hi");
  // Closed rather than empty: the one value has been taken and no other can follow.
  EXPECT_EQ(rx.try_recv().error(), oneshot::TryRecvError::closed);

  auto [tx2, rx2] = oneshot::channel<int>();
  EXPECT_FALSE(tx2.is_closed());
  { auto gone = std::move(rx2); }
  EXPECT_TRUE(tx2.is_closed());
  EXPECT_EQ(tx2.send(1).error().kind, ErrorKind::closed);
}

TEST(Mpsc, ReceiverSeesEverythingThenEndWhenAllSendersDrop) {
  // A capacity of 2 for four producers makes a full channel, and so the retry loop, common.
  auto [tx, rx] = mpsc::channel<int>(2);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    // Plain threads: try_send spins on a full channel, exercising the non-task path.
    producers.emplace_back([tx, t]() mutable {
      for (int i = 0; i < kEach; ++i) {
        // Gives each thread its own range: thread 3 sends 1500..1999, and together they cover
        // 0..1999 once.
        int v = t * kEach + i;
        for (;;) {
          auto r = tx.try_send(std::move(v));  // moves only on success
          if (r) break;
          ASSERT_EQ(r.error(), mpsc::TrySendError::full);
          std::this_thread::yield();
        }
      }
    });
  }
  auto sum_task = [](mpsc::Receiver<int> rx) -> Task<long> {
    long sum = 0;
    long n = 0;
    // An empty optional marks the end: no senders left and nothing queued.
    while (auto v = co_await bounded(rx.recv())) {
      sum += *v;
      ++n;
    }
    // The count is checked besides the sum, since a lost and a repeated value could cancel out in
    // the sum.
    if (n != kThreads * kEach) throw std::runtime_error("lost or repeated values");
    co_return sum;
  };
  { auto gone = std::move(tx); }
  long sum = rt().block_on(sum_task(std::move(rx)));
  for (auto& p : producers) p.join();
  long n = kThreads * kEach;
  // For n = 2000 this is 2000 * 1999 / 2 = 1999000.
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(Mpsc, BoundedSendWaitsForRoomAndFailsWhenReceiverGoes) {
  auto [tx, rx] = mpsc::channel<int>(1);
  auto outcome = rt().block_on([](mpsc::Sender<int> tx, mpsc::Receiver<int> rx) -> Task<std::vector<int>> {
    std::vector<int> log;
    co_await bounded(tx.send(1));
    TaskSet tasks;
    // Atomic because the spawned task may run on another runtime thread. The join below makes sure
    // the task has written it before the second look.
    std::atomic<bool> second_sent = false;
    tasks.spawn([](mpsc::Sender<int> tx, std::atomic<bool>& flag) -> Task<void> {
      auto r = co_await tx.send(2);  // waits: the only slot is taken
      flag = bool(r);
    }(tx, second_sent));
    // Time for the second send to start and, if it wrongly did not wait, to set the flag.
    co_await sleep(30ms);
    log.push_back(second_sent ? 1 : 0);
    // Taking the 1 frees the only slot, which lets the waiting send finish.
    log.push_back(*co_await bounded(rx.recv()));
    co_await bounded(tasks.join());
    log.push_back(second_sent ? 1 : 0);
    rx.close();
    log.push_back((co_await tx.send(3)).error().kind == ErrorKind::closed);
    log.push_back(tx.is_closed());
    log.push_back(*co_await bounded(rx.recv()));  // queued before close: still delivered
    log.push_back(!(co_await bounded(rx.recv())).has_value());
    co_return log;
  }(std::move(tx), std::move(rx)));
  // In order: second send still waiting, value 1 received, second send done, third send refused,
  // channel seen as closed, queued 2 received, then the end.
  EXPECT_EQ(outcome, (std::vector<int>{0, 1, 1, 1, 1, 2, 1}));
}

TEST(Mpsc, ReceiveThatLosesARaceLeavesItsValueQueued) {
  // The other branch sends (waking the receive) and wins in the same step: the woken receive is
  // cancelled before it resumes and must not take the value that the race would throw away.
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  auto left = rt().block_on([](mpsc::Sender<int> tx, mpsc::Receiver<int>& rx) -> Task<std::string> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto send_and_win = [](mpsc::Sender<int>& tx) -> Task<void> {
      co_await sleep(5ms);
      tx.try_send(1);
    };
    // The index tells which branch won: 0 is the receive, 1 the sender.
    auto r = co_await (rx.recv() || send_and_win(tx));
    if (r.index() != 1) co_return "the receive won";
    auto queued = rx.try_recv();
    co_return queued ? "queued " + std::to_string(*queued) : "lost";
  }(std::move(tx), rx));
  EXPECT_EQ(left, "queued 1");
}

TEST(Mpsc, SenderClosedWaitEndsWhenReceiverDrops) {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  // The thread owns the receiver and drops it after a delay, so closed() has time to be waiting
  // when that happens.
  auto dropper = std::thread([rx = std::move(rx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(rx);
  });
  rt().block_on(bounded(tx.closed()));
  dropper.join();
  EXPECT_EQ(tx.try_send(1).error(), mpsc::TrySendError::closed);
}

}  // namespace
}  // namespace olva::base::async
