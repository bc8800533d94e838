/*
 * Drives both watching panes through their request functions and reads the answers back from
 * in-memory connections. The first test sends a default request of every kind to each pane and
 * compares the outcome with a table of refusal texts. The second follows one remote pane shared by
 * two connections, then a monitor, and checks the answers' contents and order. Test bodies are
 * coroutines, run to their end by `run`.
 */
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <map>
#include <set>

#include "core/pane/server/state_changes.h"
#include "core/pane/server/test_support.h"
#include "core/pane/server/watch_panes.h"

namespace olva::core::pane {
namespace {

namespace asio = boost::asio;
namespace r = protocol::request;
using base::async::Task;
using testing::QueuedConnection;

// Blocks until the coroutine has finished. The lambda passed in lives until this returns, so its
// by-reference captures stay valid across every suspension.
template <class F>
void run(F&& body) {
  base::async::Runtime rt(1);
  rt.block_on(std::forward<F>(body)());
}

/// The words both watching kinds refuse with, by request tag; the rest get the kind's own.
std::map<std::string_view, std::string_view> shared_refusals() {
  std::map<std::string_view, std::string_view> refused;
  // The ten connection tags share one text; with the four single tags and the three browser ones
  // below, the table holds 17 entries.
  for (auto tag : testing::kConnectionRequests) refused[tag] = "This request is handled by the connection";
  refused["notes"] = "Notes require a files pane";
  refused["bookmark"] = "This operation belongs to a chat pane";
  refused["sharing"] = "Share a chat, a file or a browser pane";
  refused["upload_attachment"] = "Files go to a conversation or a files pane";
  for (auto tag : {"app_control", "browser_control", "app_panel"}) refused[tag] = "Browser tools require a browser pane";
  return refused;
}

TEST(WatchPanes, EveryRequestKindIsServedOrRefusedWithItsText) {
  // `served` lists the tags that must succeed, `extra` the refusals special to this kind, and
  // `everything_else` the text expected for a tag found in neither `served` nor the refusal
  // tables.
  struct Kind {
    const char* name;
    std::set<std::string_view> served;
    std::map<std::string_view, std::string_view> extra;
    std::string_view everything_else;
  };
  const std::vector<Kind> kinds = {
      {"remote", {"describe", "watch", "quit", "nudge"}, {}, "this pane is a remote wexel -- it only watches, for now"},
      {"monitor", {"describe", "watch", "quit"}, {{"nudge", "a monitor re-reads on its own clock"}},
       "this pane is a machine monitor -- it only watches"},
  };
  for (const auto& kind : kinds) {
    auto refused = shared_refusals();
    // A map insert keeps an entry that is already there, so `extra` can add tags but not override
    // a shared text.
    refused.insert(kind.extra.begin(), kind.extra.end());
    std::size_t rest = 0;
    run([&]() -> Task<void> {
      for (auto& request : testing::every_request()) {
        // New panes and a new connection for each request: a quit closes its record, and a
        // leftover answer would spoil the empty-queue check of the next refusal.
        RemotePane remote(new_pane_shared_state("r1", "/", protocol::RemoteState{"host-a"}));
        MonitorPane monitor{new_pane_shared_state("m1", "/", protocol::MachineState{})};
        QueuedConnection c(co_await asio::this_coro::executor);
        // Taken as an owned string before the request is moved into the call, because the checks
        // below still need the tag.
        std::string tag(protocol::request_tag(request));
        SCOPED_TRACE(std::string(kind.name) + " " + tag);
        Handled outcome;
        if (std::string_view(kind.name) == "remote") {
          outcome = co_await admit_remote_pane_request(remote, std::move(request), c.connection.out, c.slot);
        } else {
          outcome = co_await admit_monitor_pane_request(monitor, std::move(request), c.connection.out, c.slot);
        }
        // A served watch leaves a forwarder running; it is stopped before this turn's pane and
        // connection are destroyed.
        co_await c.slot.stop();
        if (kind.served.contains(tag)) {
          EXPECT_TRUE(outcome) << kind.name << " " << tag;
          EXPECT_FALSE(c.drain().empty()) << kind.name << " " << tag << " answered nothing";
          continue;
        }
        // A plain ASSERT returns from the function, which a coroutine cannot do, hence the CO_
        // form. It also guards the `error()` calls below.
        CO_ASSERT_TRUE(!(outcome));
        auto it = refused.find(tag);
        // Counts the tags that fall back to the general text, for the total checked after the
        // loop.
        if (it == refused.end()) ++rest;
        EXPECT_EQ(outcome.error().kind, base::ErrorKind::invalid_input) << kind.name << " " << tag;
        EXPECT_EQ(outcome.error().message, it == refused.end() ? kind.everything_else : it->second)
            << kind.name << " " << tag;
        // A refusal travels by the return value alone; an answer queued as well would reach the
        // client as a second reply.
        EXPECT_TRUE(c.drain().empty()) << kind.name << " " << tag;
      }
    });
    // Makes a new request kind show up here until the tables are looked at again. Remote: 69
    // general + 17 listed + 4 served = 90; monitor: 69 + 18 + 3 = 90.
    EXPECT_EQ(rest + refused.size() + kind.served.size(), 90u) << kind.name;
  }
}

TEST(WatchPanes, DescribeWatchQuitAndNudge) {
  // The record is held outside the pane too, so the test can publish into it directly, with no
  // request involved.
  auto remote_state = new_pane_shared_state("r1", "/w", protocol::RemoteState{"host-a"});
  RemotePane remote(remote_state);
  // Subscribed before any request, so the later `has_changed` check also shows that describe,
  // watch and quit leave the counter alone.
  auto reader_wake = remote.wake.subscribe();
  MonitorPane monitor{new_pane_shared_state("m1", "/m", protocol::MachineState{"box"})};
  run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    QueuedConnection watcher(ex), other(ex);

    EXPECT_TRUE(co_await admit_remote_pane_request(remote, r::Describe{}, other.connection.out, other.slot));
    auto described = other.drain();
    CO_ASSERT_EQ(described.size(), 1u);
    auto& summary = std::get<protocol::response::RemoteAttached>(described[0]).remote;
    EXPECT_EQ(summary.id, "r1");
    EXPECT_EQ(summary.cwd, "/w");
    EXPECT_EQ(summary.host, "host-a");
    EXPECT_EQ(summary.state.host, "host-a");

    // The watcher starts from the whole state, then sees the change and the close another client made.
    EXPECT_TRUE(co_await admit_remote_pane_request(remote, r::Watch{}, watcher.connection.out, watcher.slot));
    auto first = co_await watcher.next();
    CO_ASSERT_TRUE(first);
    EXPECT_FALSE(std::get<protocol::response::Remote>(*first).state.closed);
    // This change and the quit are both published before the watcher reads again, so the two
    // answers must come out separately and in that order: first the error, then the close.
    publish_shared_state(*remote_state, [](protocol::RemoteState& s) {
      return apply_remote_view(s, base::fail(base::ErrorKind::other, "lost the box"));
    });
    EXPECT_TRUE(co_await admit_remote_pane_request(remote, r::Quit{}, other.connection.out, other.slot));
    auto changed = co_await watcher.next();
    auto closed = co_await watcher.next();
    CO_ASSERT_TRUE(changed && closed);
    EXPECT_EQ(std::get<protocol::response::Remote>(*changed).state.error, "lost the box");
    EXPECT_TRUE(std::get<protocol::response::Remote>(*closed).state.closed);
    // The forwarder ends on a closed channel or a lost queue and does not look at the record's
    // `closed` flag, so the test stops it itself.
    co_await watcher.slot.stop();

    EXPECT_FALSE(reader_wake.has_changed());
    EXPECT_TRUE(co_await admit_remote_pane_request(remote, r::Nudge{}, other.connection.out, other.slot));
    EXPECT_TRUE(reader_wake.has_changed()) << "the reader's next wait returns at once";
    // The describe answer was drained earlier, which leaves two: the Ok of quit and the Ok of
    // nudge.
    auto answers = other.drain();
    CO_ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<protocol::response::Ok>(answers[0]));
    EXPECT_TRUE(std::holds_alternative<protocol::response::Ok>(answers[1]));

    // `other` was just drained, so its queue now holds the monitor's answers alone, the summary
    // first and the Ok of quit second.
    EXPECT_TRUE(co_await admit_monitor_pane_request(monitor, r::Describe{}, other.connection.out, other.slot));
    EXPECT_TRUE(co_await admit_monitor_pane_request(monitor, r::Quit{}, other.connection.out, other.slot));
    auto monitor_answers = other.drain();
    CO_ASSERT_EQ(monitor_answers.size(), 2u);
    auto& machine = std::get<protocol::response::MachineAttached>(monitor_answers[0]).machine;
    EXPECT_EQ(machine.id, "m1");
    EXPECT_EQ(machine.host, "box");
    // No connection watches the monitor, so the close is checked on the record itself.
    EXPECT_TRUE(pane_shared_state_closed(*monitor.state));
  });
}

}  // namespace
}  // namespace olva::core::pane
