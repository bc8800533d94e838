/*
 * Keeps one connection's view of a files pane fresh until the connection goes, the record's
 * channel closes or a refresh asks to stop. Each turn of the loop settles on one event, waiting
 * when none is ready, then runs one blocking refresh on the pool, away from the coroutine's own
 * thread. The `first` flag and the kind of event are passed on to that refresh.
 */
#include "core/pane/tasks/files_refresher.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <random>

#include "base/log/log.h"

namespace olva::core::pane {

namespace asio = boost::asio;
namespace proto = protocol;
using base::async::Task;

namespace {

// Takes the sender by value so the coroutine owns it for the whole wait.
Task<void> wait_closed(base::async::mpsc::Sender<proto::Response> sender) { co_await sender.closed(); }

// Never completes: the wait of a connection that cannot say it has gone.
Task<void> wait_forever() {
  auto ex = co_await asio::this_coro::executor;
  // The expiry is out of reach, but a cancel still ends the wait, so it can lose the race in the
  // loop cleanly.
  asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// `n` must be at least 1, as `n - 1` would wrap around at zero. Each thread has its own generator,
// so no lock is needed.
std::size_t random_start(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

enum class Event { gone, tick, change, closed };

// A pane's own `step` gets neither the refresh state nor the queue, so `last_sent` plays no part
// in that path.
bool refresh_on_pool(std::shared_ptr<FilesRefreshState> r, FilesRefreshTarget p, Outgoing o, bool f, bool e) {
  return p.step ? p.step(f, e) : run_files_refresh_step(*r, p, o, f, e);
}

}  // namespace

ConnectionGone connection_gone_of(base::async::mpsc::Sender<proto::Response> sender) {
  return {[sender] { return sender.is_closed(); }, [sender] { return wait_closed(sender); }};
}

Task<void> start_files_refresher(FilesRefreshTarget pane, std::shared_ptr<FilesRefreshState> refresh, Outgoing out,
                                 ConnectionGone gone, std::chrono::steady_clock::duration tick, TickClock clock) {
  {
    // This is a plain function, not a coroutine, so the reset and the subscription happen at the
    // call. An `over` left true by an earlier watch would make the first refresh stop at once.
    std::lock_guard lock(refresh->mutex);
    refresh->over = false;
  }
  // Done in its own statement: inside the call below, `pane` might already have been moved from,
  // as argument order is unspecified.
  auto changes = pane.state->subscribe();
  return run_files_refresher(std::move(changes), std::move(pane), std::move(refresh), std::move(out), std::move(gone),
                             tick, std::move(clock));
}

Task<void> run_files_refresher(base::async::broadcast::Receiver<PaneShared<proto::FilesState>::Snapshot> changes,
                               FilesRefreshTarget pane, std::shared_ptr<FilesRefreshState> refresh, Outgoing out,
                               ConnectionGone gone, std::chrono::steady_clock::duration tick, TickClock clock) {
  using namespace asio::experimental::awaitable_operators;
  using RecvError = base::async::broadcast::RecvError;
  CatchUpTicker ticker(tick, std::move(clock));
  bool first = true;

  for (;;) {
    // A waiting event first, looked for from a random one so that none starves the others.
    std::optional<Event> event;
    // With a start of 2 the order is changes, gone, tick.
    std::size_t start = random_start(3);
    for (std::size_t k = 0; k < 3 && !event; ++k) {
      switch ((start + k) % 3) {
        case 0:
          if (gone.now && gone.now()) event = Event::gone;
          break;
        case 1:
          if (ticker.due()) event = Event::tick;
          break;
        case 2:
          if (changes.pending() > 0) event = Event::change;
          break;
      }
    }
    if (event == Event::gone) co_return;
    if (event == Event::tick) {
      co_await ticker.tick();
    } else if (event == Event::change) {
      // Takes one queued change and ignores its content; what matters here is that something
      // changed.
      auto got = changes.try_recv();
      if (!got && got.error().kind == RecvError::Kind::closed) co_return;
    } else {
      auto waiting = gone.wait ? gone.wait() : wait_forever();
      // The first wait to finish cancels the others. The index follows the written order (0 gone,
      // 1 tick, 2 change), so reordering the operands means changing the checks below.
      auto got = co_await (std::move(waiting) || ticker.tick() || changes.recv());
      if (got.index() == 0) co_return;
      if (got.index() == 1) {
        event = Event::tick;
      } else {
        const auto& received = std::get<2>(got);
        if (!received && received.error().kind == RecvError::Kind::closed) co_return;
        event = Event::change;  // a change, or news of missed ones: either way re-read
      }
    }

    // Stays true when the refresh throws, so a failed one ends the loop after it is logged.
    bool stop = true;
    // system_error is itself a std::exception, so its handler must stand first, or a cancel would
    // be logged as a failed refresh.
    try {
      // A cancel ends this wait at once; the step, which owns its copies, finishes on its own.
      stop = co_await base::async::blocking(&refresh_on_pool, refresh, pane, out, first, event == Event::change);
    } catch (const boost::system::system_error&) {
      throw;  // cancelled: let the slot's stop unwind this task
    } catch (const std::exception& e) {
      OLVA_DEBUG("olva_core::pane", "files refresh failed: ", {"error", std::string(e.what())});
    }
    first = false;
    if (stop) co_return;
  }
}

}  // namespace olva::core::pane
