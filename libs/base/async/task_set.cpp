#include "base/async/task_set.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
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
      if (tasks.empty()) ended.notify_all();
    }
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

TaskSet::TaskSet(Executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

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

void TaskSet::shutdown_blocking() {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    state->closed = true;
    if (state->tasks.empty()) return;
  }
  state->cancel_all();

  auto* io = detail::io_context_of(state->ex);
  if (io && io->get_executor().running_in_this_thread()) {
    // Blocking here could starve a small pool; run other handlers until our tasks are gone.
    while (!state->idle() && !io->stopped()) {
      if (io->poll_one() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return;
  }
  std::unique_lock lock(state->mutex);
  while (!state->tasks.empty()) {
    if (io && io->stopped()) return;
    state->ended.wait_for(lock, std::chrono::milliseconds(20));
  }
}

}  // namespace olva::base::async
