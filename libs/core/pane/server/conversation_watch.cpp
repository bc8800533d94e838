/*
 * Queues a conversation's current state to a client, then passes on its later updates in a loop.
 * The start routine ends the slot's earlier stream, takes the snapshot and the receiver together,
 * sends the snapshot and puts the loop in the slot; updates that arrive meanwhile wait in the
 * receiver and so follow the state. The loop ends when a send fails or the receiver returns an
 * error.
 */
#include "core/pane/server/conversation_watch.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/json/record.h"

namespace olva::core::pane {

namespace u = protocol::update;
using base::async::Task;

namespace {

constexpr auto kTimingPeriod = std::chrono::seconds(1);

bool send_update(Outgoing& out, protocol::Update update) {
  return out.send(protocol::response::Update{std::move(update)});
}

}  // namespace

Task<void> start_watch_stream(std::shared_ptr<ConversationWatchSource> host, protocol::Window window, Outgoing out,
                              WatchSlot& slot, TickClock clock) {
  // A connection never receives two streams.
  co_await slot.stop();
  auto [snapshot, updates] = host->watch_window(window);
  // A client that is gone drops these; the stream still starts and ends at its first send.
  out.send(protocol::response::Attached{std::move(snapshot.session)});
  out.send(std::move(snapshot.history));
  // The failure and the activity are sent only when set, while the aside and the offer go out even
  // when empty, which tells the client there is none.
  if (snapshot.setup_failure) send_update(out, u::SetupRequired{std::move(*snapshot.setup_failure)});
  if (snapshot.activity) send_update(out, u::Activity{std::move(snapshot.activity)});
  send_update(out, u::Aside{snapshot.aside});
  send_update(out, u::Offer{std::move(snapshot.offer)});
  slot.start(forward_watch_updates(std::move(updates), std::move(host), std::move(out), std::move(clock)));
}

Task<void> forward_watch_updates(base::async::broadcast::Receiver<protocol::Update> updates,
                                 std::shared_ptr<ConversationWatchSource> host, Outgoing out, TickClock clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  using base::async::broadcast::RecvError;
  CatchUpTicker ticker(kTimingPeriod, std::move(clock));
  std::optional<std::string> last_report;
  for (;;) {
    // `||` finishes with whichever comes first and cancels the other: index 0 is the receiver's
    // result, index 1 a tick.
    auto next = co_await (updates.recv() || ticker.tick());
    if (next.index() == 1) {
      auto report = host->timing_report_at(std::chrono::system_clock::now());
      // Compared as written: equal in every field, so an idle conversation sends nothing.
      std::string written = base::json::write(report);
      if (last_report && *last_report == written) continue;
      last_report = std::move(written);
      if (!send_update(out, u::Timing{std::move(report)})) co_return;
      continue;
    }
    auto& got = std::get<0>(next);
    if (!got) {
      // Missed updates cannot be replayed, so the client is told to attach again; another receive
      // error ends the stream without a message.
      if (got.error().kind == RecvError::Kind::lagged)
        out.send(protocol::response::Dropped{"fell behind by " + std::to_string(got.error().missed) + " updates; reattach"});
      co_return;
    }
    if (!send_update(out, std::move(*got))) co_return;
  }
}

}  // namespace olva::core::pane
