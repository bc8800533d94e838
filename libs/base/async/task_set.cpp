#include "base/async/task_set.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "base/async/notifier.h"

namespace olva::base::async {

struct TaskSet::State {
  struct Entry {
    boost::asio::strand<Executor> strand;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
  };

  explicit State(Executor e) : ex(std::move(e)) {}

  Executor ex;
  mutable std::mutex mutex;
  std::condition_variable ended;
  std::unordered_map<std::uint64_t, Entry> tasks;
  std::uint64_t next_id = 0;
  bool closed = false;
  std::shared_ptr<detail::Notifier> notifier = detail::Notifier::make();

  void finished(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      tasks.erase(id);
    }
    // Every end, not just the last: a waiter may be waiting for all but its own task.
    ended.notify_all();
    notifier->notify_all();
  }

  void cancel_all() {
    std::lock_guard lock(mutex);
    for (auto& [id, entry] : tasks) {
      // The signal belongs to the task's strand: emit it there, never concurrently with the task.
      boost::asio::post(entry.strand, [sig = entry.signal] { sig->emit(boost::asio::cancellation_type::terminal); });
    }
  }

  // No task left but the caller's own: a task may end the set it belongs to (a connection
  // dropping its owner) and must not wait for itself.
  bool idle() const {
    std::lock_guard lock(mutex);
    return idle_locked();
  }
  bool idle_locked() const {
    for (const auto& [id, entry] : tasks)
      if (!entry.strand.running_in_this_thread()) return false;
    return true;
  }

  Task<void> wait_idle() {
    for (;;) {
      auto seen = notifier->epoch();
      if (idle()) co_return;
      co_await notifier->wait(seen);
    }
  }
};

namespace {
// Each task gets a strand of its own on the io_context itself: strands made on the caller's strand
// would run every task on that one, and a caller blocked on the set would starve them all.
Executor io_executor_of(const Executor& ex) {
  if (auto* io = detail::io_context_of(ex)) return io->get_executor();
  return ex;
}
}  // namespace

TaskSet::TaskSet(Executor ex) : state_(std::make_shared<State>(io_executor_of(ex))) {}

TaskSet::TaskSet() : TaskSet(Runtime::current().executor()) {}

TaskSet::~TaskSet() { shutdown_blocking(); }

void TaskSet::spawn(Task<void> task) {
  auto state = state_;
  std::lock_guard lock(state->mutex);
  if (state->closed) return;
  auto id = state->next_id++;
  State::Entry entry{boost::asio::make_strand(state->ex), std::make_shared<boost::asio::cancellation_signal>()};
  state->tasks.emplace(id, entry);
  // Started under the lock so that a cancel() can only come after the task's signal is connected;
  // co_spawn onto a fresh strand never runs the task inline.
  boost::asio::co_spawn(entry.strand, std::move(task),
                        boost::asio::bind_cancellation_slot(
                            entry.signal->slot(), [state, id, sig = entry.signal](std::exception_ptr e) {
                              report_task_failure(e);
                              state->finished(id);
                            }));
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

void TaskSet::cancel() { state_->cancel_all(); }

Task<void> TaskSet::join() {
  auto state = state_;
  co_await state->wait_idle();
}

Task<void> TaskSet::shutdown() {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    state->closed = true;
  }
  state->cancel_all();
  co_await state->wait_idle();
}

namespace {

// The waits of threads blocked on a set (its condition and the lock it goes with), so that a
// stopping io_context wakes them.
std::mutex g_blocked_mutex;
std::unordered_map<std::condition_variable*, std::mutex*>& blocked_sets() {
  static auto* sets = new std::unordered_map<std::condition_variable*, std::mutex*>();  // outlives static destructors
  return *sets;
}

}  // namespace

void TaskSet::shutdown_blocking() {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    state->closed = true;
    if (state->idle_locked()) return;
  }
  state->cancel_all();

  auto* io = detail::io_context_of(state->ex);
  std::optional<Runtime::BlockedThread> blocked;
  if (io && io->get_executor().running_in_this_thread()) {
    Runtime* rt = Runtime::owning(io);
    if (!rt) {
      // A bare io_context run by this thread alone: run its handlers here until our tasks are gone.
      while (!state->idle() && !io->stopped() && io->run_one() > 0) {
      }
      return;
    }
    blocked.emplace(*rt);
  }
  {
    std::lock_guard lock(g_blocked_mutex);
    blocked_sets().emplace(&state->ended, &state->mutex);
  }
  {
    std::unique_lock lock(state->mutex);
    state->ended.wait(lock, [&] { return state->idle_locked() || (io && io->stopped()); });
  }
  std::lock_guard lock(g_blocked_mutex);
  blocked_sets().erase(&state->ended);
}

namespace detail {

void wake_blocked_task_sets() {
  std::lock_guard lock(g_blocked_mutex);
  for (auto [ended, mutex] : blocked_sets()) {
    // Taking the set's lock orders this wake after a waiter's check of io->stopped().
    { std::lock_guard set_lock(*mutex); }
    ended->notify_all();
  }
}

}  // namespace detail

// ---- the scope ----

TaskScope::TaskScope(Executor owner) : set_(std::move(owner)) {}

Task<void> TaskScope::close() {
  // The join runs as a task of its own, awaited without a cancellation slot: a cancel of the owner
  // cannot reach it.
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::co_spawn(ex, set_.shutdown(),
                                 boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                                     boost::asio::use_awaitable));
}

}  // namespace olva::base::async
