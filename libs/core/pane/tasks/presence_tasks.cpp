/*
 * Keeps the presence shown in a pane current through two coroutines joined by a latest-value
 * channel. The producer wakes on a tick, a store change or a pane change, rebuilds the snapshot
 * from the store and publishes it if it differs. The follower copies the current snapshot into the
 * pane's shared record, then waits for a newer one. A closed pane ends the follower at its next
 * wake; that drops its receiver, and the producer stops once it counts none.
 */
#include "core/pane/tasks/presence_tasks.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <random>

#include "core/pane/tasks/presence_snapshot.h"
#include "core/pane/tasks/ticker.h"

namespace olva::core::pane {

namespace asio = boost::asio;
namespace proto = protocol;
using base::async::Task;

namespace {

enum class Event { tick, store, pane };

std::size_t random_start(std::size_t n) {
  // One generator per thread needs no lock. The distribution includes both ends, so n = 3 gives 0,
  // 1 or 2; n must be at least 1, since n - 1 would wrap around for 0.
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace

Task<void> run_presence_producer(base::async::watch::Sender<proto::PresenceSnapshot> sender,
                                 std::shared_ptr<PresenceStore> store,
                                 base::async::watch::Receiver<std::uint64_t> changes, PresenceProducerOptions options) {
  using namespace asio::experimental::awaitable_operators;
  CatchUpTicker ticker(options.tick);
  auto compute = options.compute ? options.compute : PresenceCompute(&compute_presence_snapshot);
  auto& pane = options.pane_changes;

  auto recompute = [&] {
    // Mark the store's version seen first: a change made during the computation moves it again.
    { (void)changes.borrow_and_update(); }
    publish_snapshot_if_changed(sender, compute(*store));
  };

  for (;;) {
    // Nobody reads the snapshots any more (checked on every wake; the tick bounds the delay).
    if (sender.receiver_count() == 0) co_return;

    // Take a waiting event first, looking from a random one so that none starves the others.
    const Event order[] = {Event::tick, Event::store, Event::pane};
    std::optional<Event> event;
    // With start = 2 the order tried is pane, tick, store. The first ready one wins, and the
    // others are looked at again in a later round.
    std::size_t start = random_start(3);
    for (std::size_t k = 0; k < 3 && !event; ++k) {
      Event e = order[(start + k) % 3];
      if (e == Event::tick && ticker.due()) event = e;
      if (e == Event::store && changes.has_changed()) event = e;
      if (e == Event::pane && pane && pane->ready()) event = e;
    }

    bool pane_open = true;
    if (event == Event::tick) {
      co_await ticker.tick();
    } else if (event == Event::store) {
      // A failed wait on the store ends the producer, while the end of the pane's source below
      // only drops that source.
      if (!co_await changes.changed()) co_return;
    } else if (event == Event::pane) {
      pane_open = co_await pane->next();
    } else if (pane) {
      // Nothing was ready, so wait for whichever finishes first; the operator cancels the rest.
      // The index follows the operands: 0 tick, 1 store, 2 pane.
      auto got = co_await (ticker.tick() || changes.changed() || pane->next());
      if (got.index() == 0) event = Event::tick;
      else if (got.index() == 1) {
        if (!std::get<1>(got)) co_return;
        event = Event::store;
      } else {
        event = Event::pane;
        pane_open = std::get<2>(got);
      }
    } else {
      auto got = co_await (ticker.tick() || changes.changed());
      if (got.index() == 0) event = Event::tick;
      else {
        if (!std::get<1>(got)) co_return;
        event = Event::store;
      }
    }

    switch (*event) {
      case Event::tick:
        if (prune_expired_presence(*store)) recompute();
        break;
      case Event::store: recompute(); break;
      case Event::pane:
        if (!pane_open) {
          // The pane's own change source ended: keep serving the store without it.
          pane.reset();
          break;
        }
        recompute();
        break;
    }
  }
}

base::async::watch::Receiver<proto::PresenceSnapshot> open_presence_snapshots(std::shared_ptr<PresenceStore> store,
                                                                              base::async::TaskSet& tasks,
                                                                              PresenceProducerOptions options) {
  // Subscribed before the first computation: a change made after it is then never missed.
  auto changes = store->changes();
  auto first = options.compute ? options.compute(*store) : compute_presence_snapshot(*store);
  auto [tx, rx] = base::async::watch::channel<proto::PresenceSnapshot>(std::move(first));
  // The receiver already exists here; without one the producer's first count could be zero and it
  // would end at once.
  tasks.spawn(run_presence_producer(std::move(tx), std::move(store), std::move(changes), std::move(options)));
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(rx);
}

Task<void> run_presence_follower(PresencePane pane, base::async::watch::Receiver<proto::PresenceSnapshot> snapshots) {
  for (;;) {
    // Marks the snapshot seen, so the wait at the end of the loop is for a newer one. Copying lets
    // the borrow end before the pane is updated.
    proto::PresenceSnapshot copy;
    { copy = *snapshots.borrow_and_update(); }
    if (auto* files = std::get_if<std::shared_ptr<PaneShared<proto::FilesState>>>(&pane)) {
      auto& shared = **files;
      if (shared.snapshot().closed) co_return;
      shared.update([&](proto::FilesState& s) { s.presence = narrow_presence_to_folder(std::move(copy), s.root); });
    } else if (auto* browser = std::get_if<std::shared_ptr<PaneShared<proto::BrowserState>>>(&pane)) {
      auto& shared = **browser;
      if (shared.snapshot().closed) co_return;
      shared.update([&](proto::BrowserState& s) { s.presence = std::move(copy); });
    } else {
      co_return;
    }
    if (!co_await snapshots.changed()) co_return;
  }
}

bool start_presence_follower(PresencePane pane, std::shared_ptr<PresenceStore> store,
                             std::optional<base::async::watch::Receiver<proto::PresenceSnapshot>> workspace,
                             PresenceProducerOptions options, base::async::TaskSet& tasks) {
  if (std::holds_alternative<std::monostate>(pane)) return false;
  bool files = std::holds_alternative<std::shared_ptr<PaneShared<proto::FilesState>>>(pane);
  // Just the chosen branch runs: a files pane given a workspace receiver starts no producer and
  // leaves the store and options unused. A browser pane ignores the workspace receiver.
  auto snapshots = files && workspace ? std::move(*workspace) : open_presence_snapshots(std::move(store), tasks, std::move(options));
  tasks.spawn(run_presence_follower(std::move(pane), std::move(snapshots)));
  return true;
}

}  // namespace olva::core::pane
