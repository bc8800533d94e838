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

#include <cstddef>
#include <memory>

#include "base/async/runtime.h"

namespace olva::base::async {

/// A group of tasks owned by one object.
class TaskSet {
 public:
  /// Tasks run on strands of `ex`.
  explicit TaskSet(Executor ex);
  /// Tasks run on the current runtime.
  TaskSet();
  /// Cancels every task and waits for all to end (see shutdown_blocking).
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  /// Starts `task` on a new strand. After shutdown has begun the task is dropped unstarted.
  void spawn(Task<void> task);

  /// Tasks still running.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  /// Sends cancellation to every running task; the set stays open for new tasks.
  void cancel();

  /// Waits until every task has ended on its own (tasks spawned meanwhile included).
  Task<void> join();

  /// Refuses new tasks, cancels the running ones and waits until all have ended.
  Task<void> shutdown();

  /// As shutdown, for code outside tasks: blocks the caller. On a thread of the same io_context it
  /// keeps running other handlers while it waits, so it cannot starve the tasks it waits for.
  /// Returns at once when the io_context is stopped (its tasks are then destroyed with it).
  void shutdown_blocking();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace olva::base::async
