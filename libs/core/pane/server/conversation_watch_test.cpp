/*
 * Tests the watch stream with a fake conversation source and a connection whose queued answers are
 * read one by one. A manual clock drives the ticker, so after the first tick a timing report can
 * come only when a test moves the clock. The tests cover the order of the opening answers, the
 * replacement of an earlier stream, a receiver that lags, and a pane with and without a host.
 */
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <mutex>

#include "base/testing/manual_clock.h"
#include "core/pane/server/conversation_watch.h"
#include "core/pane/server/pane_kinds.h"
#include "core/pane/server/test_support.h"

namespace olva::core::pane {
namespace {

namespace asio = boost::asio;
namespace u = protocol::update;
using base::async::Task;
using testing::QueuedConnection;
using namespace std::chrono_literals;

/// A conversation host of the test's making: updates it sends reach every watcher; its timing
/// report is whatever the test last set.
class FakeHost : public ConversationWatchSource {
 public:
  explicit FakeHost(std::size_t capacity) : channel_(base::async::broadcast::channel<protocol::Update>(capacity)) {}

  std::pair<ConversationWatchSnapshot, base::async::broadcast::Receiver<protocol::Update>> watch_window(
      const protocol::Window& window) override {
    std::lock_guard lock(mutex_);
    ++watches;
    ConversationWatchSnapshot s = snapshot;
    // Puts the asked count into the answer, which makes the window that reached the source visible
    // to a test.
    if (auto* newest = std::get_if<protocol::window::Newest>(&window)) s.history.total = newest->count;
    return {std::move(s), channel_.first.subscribe()};
  }
  protocol::TimingReport timing_report_at(std::chrono::system_clock::time_point) override {
    std::lock_guard lock(mutex_);
    return report;
  }
  void send(protocol::Update update) { channel_.first.send(std::move(update)); }
  void set_elapsed(std::uint64_t ms) {
    std::lock_guard lock(mutex_);
    report.elapsed_ms = ms;
  }

  ConversationWatchSnapshot snapshot;
  // Counts the calls of `watch_window`; atomic because a test reads it without the mutex.
  std::atomic<int> watches = 0;

 private:
  std::mutex mutex_;
  protocol::TimingReport report;
  // Watchers get receivers of their own from the sender's `subscribe`; the receiver in this pair
  // is never read. The capacity is how many updates a watcher can be behind before it lags.
  std::pair<base::async::broadcast::Sender<protocol::Update>, base::async::broadcast::Receiver<protocol::Update>> channel_;
};

// Both functions hold a copy of the clock, so this relies on copies sharing one time: the tests
// advance their own `clock` after handing this over.
TickClock manual_ticks(const base::testing::ManualClock& clock) {
  return {[clock] { return clock.now(); }, [clock](base::async::Clock::time_point at) { return clock.sleep_until(at); }};
}

/// The update inside an `update` answer, or none for any other answer.
template <class U>
const U* update_of(const std::optional<protocol::Response>& r) {
  if (!r) return nullptr;
  auto* update = std::get_if<protocol::response::Update>(&*r);
  return update ? std::get_if<U>(&update->update) : nullptr;
}

// Runs the coroutine that `body` returns on a fresh runtime and blocks the test's thread until it
// has finished.
template <class F>
void run(F&& body) {
  base::async::Runtime rt(2);
  rt.block_on(std::forward<F>(body)());
}

TEST(ConversationWatch, StateComesFirstInItsOrderThenUpdatesAndTimingOnlyWhenItChanged) {
  run([]() -> Task<void> {
    auto host = std::make_shared<FakeHost>(16);
    host->snapshot.session.id = "c1";
    host->snapshot.activity = protocol::Activity{protocol::activity::Idle{}};
    host->snapshot.aside = protocol::AsideDoing::working;
    base::testing::ManualClock clock;
    QueuedConnection c(co_await asio::this_coro::executor);
    co_await start_watch_stream(host, protocol::window::Newest{0}, c.connection.out, c.slot, manual_ticks(clock));
    auto attached = co_await c.next();
    CO_ASSERT_TRUE(attached && std::holds_alternative<protocol::response::Attached>(*attached));
    EXPECT_EQ(std::get<protocol::response::Attached>(*attached).session.id, "c1");
    auto history = co_await c.next();
    CO_ASSERT_TRUE(history && std::holds_alternative<protocol::response::History>(*history));
    EXPECT_EQ(std::get<protocol::response::History>(*history).total, 0u);
    EXPECT_TRUE(update_of<u::Activity>(co_await c.next()));  // no setup failure: none sent
    auto aside = co_await c.next();
    CO_ASSERT_TRUE(update_of<u::Aside>(aside));
    EXPECT_EQ(update_of<u::Aside>(aside)->doing, protocol::AsideDoing::working);
    auto offer = co_await c.next();
    CO_ASSERT_TRUE(update_of<u::Offer>(offer));
    EXPECT_FALSE(update_of<u::Offer>(offer)->offer);
    // The first tick comes at once.
    CO_ASSERT_TRUE(update_of<u::Timing>(co_await c.next()));

    host->send(u::Aside{protocol::AsideDoing::blocked});
    auto forwarded = co_await c.next();
    CO_ASSERT_TRUE(update_of<u::Aside>(forwarded));
    EXPECT_EQ(update_of<u::Aside>(forwarded)->doing, protocol::AsideDoing::blocked);
    // An unchanged report sends nothing; a changed one sends one Timing.
    clock.advance(1s);
    // Sent after the clock has moved, so a wrongly repeated Timing could turn up in front of it
    // and fail the next check.
    host->send(u::Aside{std::nullopt});
    CO_ASSERT_TRUE(update_of<u::Aside>(co_await c.next()));
    // Set before the clock moves, so the tick that follows already reads 7.
    host->set_elapsed(7);
    clock.advance(1s);
    auto timing = co_await c.next();
    CO_ASSERT_TRUE(update_of<u::Timing>(timing));
    EXPECT_EQ(update_of<u::Timing>(timing)->report.elapsed_ms, 7u);
    co_await c.slot.stop();
  });
}

// The first half starts two streams on one slot and checks that only the second lives on. The
// second half gives the forwarder a receiver that has already lagged, without going through
// `start_watch_stream`.
TEST(ConversationWatch, ASecondWatchReplacesTheFirstAndALaggingOneIsDropped) {
  run([]() -> Task<void> {
    auto host = std::make_shared<FakeHost>(2);
    host->snapshot.setup_failure = protocol::AgentFailure{};
    base::testing::ManualClock clock;
    QueuedConnection c(co_await asio::this_coro::executor);
    co_await start_watch_stream(host, protocol::window::All{}, c.connection.out, c.slot, manual_ticks(clock));
    co_await start_watch_stream(host, protocol::window::All{}, c.connection.out, c.slot, manual_ticks(clock));
    EXPECT_EQ(host->watches, 2);
    // Both streams' state, then one Timing: the first stream ended before the second began.
    std::size_t attached = 0, setup = 0, offers = 0;
    // The offer is the last answer of each stream's state, so the second offer marks the end of
    // both states. A Timing of the first stream may come in between and is counted as nothing.
    while (offers < 2) {
      auto next = co_await c.next();
      CO_ASSERT_TRUE(next);
      attached += std::holds_alternative<protocol::response::Attached>(*next);
      setup += update_of<u::SetupRequired>(next) != nullptr;
      offers += update_of<u::Offer>(next) != nullptr;
    }
    EXPECT_EQ(attached, 2u);
    EXPECT_EQ(setup, 2u);
    // Gives the second stream time for its first Timing, which is then drained so that the aside
    // sent next is the next answer. The manual clock stands still, so no further report can
    // follow.
    co_await base::async::sleep(50ms);
    c.drain();
    host->send(u::Aside{std::nullopt});
    CO_ASSERT_TRUE(update_of<u::Aside>(co_await c.next()));
    co_await base::async::sleep(50ms);
    EXPECT_TRUE(c.drain().empty());  // one stream: the update came once

    // Five updates into a channel of two, faster than the stream can take them while it waits
    // on the test: it says how many it missed and sends nothing more.
    co_await c.slot.stop();
    c.drain();
    auto lagging = std::make_shared<FakeHost>(2);
    // Subscribed before the sends and read by nobody yet, so the lag is certain and does not
    // depend on timing.
    auto [snapshot, updates] = lagging->watch_window(protocol::window::All{});
    // The channel keeps the newest 2 of the 5 updates, so 5 - 2 = 3 are missed, the number the
    // message below must name.
    for (int i = 0; i < 5; ++i) lagging->send(u::Aside{std::nullopt});
    c.slot.start(forward_watch_updates(std::move(updates), lagging, c.connection.out, manual_ticks(clock)));
    std::optional<protocol::Response> dropped;
    // The forwarder waits on the receiver and the ticker together, so a first Timing may come
    // before the Dropped answer; three tries leave room for it.
    for (int i = 0; i < 3; ++i) {
      dropped = co_await c.next();
      if (!dropped || std::holds_alternative<protocol::response::Dropped>(*dropped)) break;
    }
    CO_ASSERT_TRUE(dropped && std::holds_alternative<protocol::response::Dropped>(*dropped));
    EXPECT_EQ(std::get<protocol::response::Dropped>(*dropped).message, "fell behind by 3 updates; reattach");
    // The forwarder has returned after the lag, so this update must reach nobody.
    lagging->send(u::Aside{std::nullopt});
    co_await base::async::sleep(50ms);
    EXPECT_TRUE(c.drain().empty());
    co_await c.slot.stop();
  });
}

// Goes through the pane's request handler instead of calling the stream directly: a pane given a
// host answers a watch with that host's state, and one without a host refuses it.
TEST(ConversationWatch, AChatPaneWithAHostStreamsItsConversationToAWatcher) {
  run([]() -> Task<void> {
    auto host = std::make_shared<FakeHost>(4);
    host->snapshot.session.id = "c9";
    auto with_host = conversation_pane_handler("p1", host);
    auto without = conversation_pane_handler("p2");
    QueuedConnection c(co_await asio::this_coro::executor);
    auto served = co_await with_host.requests->serve(protocol::request::Watch{}, c.connection);
    CO_ASSERT_TRUE(served);
    auto first = co_await c.next();
    CO_ASSERT_TRUE(first && std::holds_alternative<protocol::response::Attached>(*first));
    EXPECT_EQ(std::get<protocol::response::Attached>(*first).session.id, "c9");
    co_await c.slot.stop();
    // Uses the same connection again; its slot was stopped just before, so no stream is running
    // when the refusal is checked.
    auto refused = co_await without.requests->serve(protocol::request::Watch{}, c.connection);
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().message, kNoConversationHost);
  });
}

}  // namespace
}  // namespace olva::core::pane
