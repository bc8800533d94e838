#pragma once
// Tasks that end with their owner: each spawned task runs on its own strand with its own
// cancellation signal; cancel() / shutdown() / the destructor deliver it, and the set waits for
// every task to unwind, so no task outlives the set.
//
//   class Connection {
//     ...
//     TaskSet tasks_;   // declared last: destroyed first, while the members its tasks use live
//   };
//   tasks_.spawn(read_loop(socket));     // pass what the task needs as coroutine arguments
//   co_await tasks_.shutdown();          // from a task: cancel all and wait, without blocking
//
// A cancelled task sees its current wait end with operation_aborted (a thrown system_error) and
// must let it unwind; cancellation is sticky, so every later wait of that task throws too. A task
// may shut down or destroy the set it belongs to: the set then waits for all tasks but that one.
// An exception escaping a task is reported to stderr.
//
// A task group owned by a frame: TaskScope, below. The frame lends its children references, and
// with_task_scope joins the children before that frame goes on, however its body ends:
//
//   co_return co_await with_task_scope([&](TaskScope& scope) -> Task<Reply> {
//     scope.spawn(read_lines(link, tx));   // may use `link`: it ends before this frame goes on
//     co_return co_await serve(rx);
//   });
//
// When the body returns, throws or is cancelled, the children still running are cancelled and
// waited for (the owner's own cancellation does not cut that wait short), then the body's value
// or exception is passed on. A child's failure other than cancellation is reported as a TaskSet's.

#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/async/runtime.h"

namespace olva::base::async {

namespace detail {
template <class T>
Task<void> drop_value(Task<T> task) {
  (void)co_await std::move(task);
}
}  // namespace detail

/// A group of tasks owned by one object.
class TaskSet {
 public:
  /// Tasks run on strands of `ex` (of its io_context when `ex` is itself a strand).
  explicit TaskSet(Executor ex);
  /// Tasks run on the current runtime.
  TaskSet();
  /// Cancels every task and waits for all to end (see shutdown_blocking).
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  /// Starts `task` on a new strand. After shutdown has begun the task is dropped unstarted.
  void spawn(Task<void> task);
  /// As spawn, for a task whose value nobody reads.
  template <class T>
  void spawn(Task<T> task) {
    spawn(detail::drop_value(std::move(task)));
  }

  /// Tasks still running.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  /// Sends cancellation to every running task; the set stays open for new tasks.
  void cancel();

  /// Waits until every task has ended on its own (tasks spawned meanwhile included).
  Task<void> join();

  /// Refuses new tasks, cancels the running ones and waits until all have ended.
  Task<void> shutdown();

  /// As shutdown, for code outside tasks: blocks the caller until the last task ends. On a thread
  /// of the runtime that serves the tasks it tells the runtime, which starts another thread when
  /// none would be left to run them, so it cannot starve the tasks it waits for. Returns at once
  /// when the io_context is stopped (its tasks are then destroyed with it).
  void shutdown_blocking();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// The children of one frame; made and joined by with_task_scope, which hands it to its body.
class TaskScope {
 public:
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  /// Starts `task` on a new strand; it ends before the scope's owner goes on.
  void spawn(Task<void> task) { set_.spawn(std::move(task)); }
  /// As spawn, for a task whose value nobody reads.
  template <class T>
  void spawn(Task<T> task) {
    set_.spawn(std::move(task));
  }
  /// Sends cancellation to every running child.
  void cancel() { set_.cancel(); }
  /// Waits until every child has ended on its own (the wait itself is cancellable).
  Task<void> join() { return set_.join(); }
  std::size_t size() const { return set_.size(); }

 private:
  template <class Body>
  friend auto with_task_scope(Body body)
      -> Task<typename std::invoke_result_t<Body&, TaskScope&>::value_type>;
  explicit TaskScope(Executor owner);
  /// Refuses new children, cancels the running ones and waits for all; the wait takes no
  /// cancellation of the awaiting task.
  Task<void> close();

  TaskSet set_;
};

/// Runs `body(scope)` with a new TaskScope and joins the scope's children before completing (see
/// the top of this header); gives the body's value, or rethrows its exception, afterwards.
template <class Body>
auto with_task_scope(Body body) -> Task<typename std::invoke_result_t<Body&, TaskScope&>::value_type> {
  using T = typename std::invoke_result_t<Body&, TaskScope&>::value_type;
  TaskScope scope(co_await boost::asio::this_coro::executor);
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await body(scope);
      value.emplace();
    } else {
      value.emplace(co_await body(scope));
    }
  } catch (...) {
    error = std::current_exception();  // passed on once the children have ended
  }
  // The join must not be cut short by the owner's own cancellation: no wait of this task throws
  // for it until the children have ended.
  bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_await scope.close();
  co_await boost::asio::this_coro::throw_if_cancelled(throws);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

}  // namespace olva::base::async
