#pragma once
// The process's asynchronous runtime: one io_context run by a thread per core, and a pool of
// blocking threads for file and process work that would stall it.
//
// Model: every task is a C++20 coroutine (`Task<T>` = boost::asio::awaitable<T>) started on its own
// strand, so one task never runs on two threads at once while different tasks run in parallel.
// Cancellation reaches a task as a thrown boost::system::system_error (operation_aborted) at its
// current wait; "closed", "lagged", "timed out" are ordinary return values.
//
//   int main() {
//     olva::base::async::Runtime rt;
//     return rt.block_on(run());          // run() -> Task<int>
//   }
//   Task<void> work(std::filesystem::path p) {
//     auto text = co_await blocking(&read_file, p);   // fn and its arguments, run on the pool
//     auto got = co_await blocking_for(5s, &fetch, url);  // timed_out after 5 s (timer.h)
//   }
//
// Blocking work owns what it uses (fn and its arguments are moved to the pool) and is abandoned,
// never waited for, when its awaiting task stops waiting (cancelled, or past blocking_for's
// limit) and when the runtime shuts down. A job that can stop early takes a std::stop_token as
// its first parameter: it is asked to stop in each of those cases.
//
// The coroutine rule (scripts/check-code refuses what breaks it; tests/toolchain shows why):
//  1. Tasks are owned. Start them in a TaskSet or TaskScope owned by the frame whose references
//     they use, so they end before what they point at; only this runtime spawns detached tasks.
//  2. A capturing coroutine lambda is not called where it is written unless it is awaited there:
//     `co_await [&]() -> Task<> { ... }()` is fine, `tasks.spawn([x]() -> Task<> { ... }())` is
//     not (the closure that holds `x` ends with the statement). Name the lambda in the frame, or
//     pass what the coroutine needs as its parameters, which live in its own frame.
//  3. No per-thread state is read in a coroutine (a thread_local, errno, pthread_self(),
//     std::this_thread::get_id()): clang keeps a thread-local's address, and the value of a
//     function declared const, across a suspension, and a task may resume on another thread.
//     Read it in an ordinary function the coroutine calls.
// The tree builds with clang 16: g++ 12 destroys temporaries of an awaiting statement twice
// (aggregates, defaulted aggregate arguments, capturing lambdas, ?: results), which no lexical
// rule can avoid.
//
// Waits may be raced with boost::asio::experimental::awaitable_operators (`a || b`) on a task's
// strand: a channel receive that loses the race takes no value. Racing two receives against each
// other can still drop the loser's value when both arrive in the same instant; race a receive
// against timers, closed() or other non-consuming waits.
//
// Task sets and children must not outlive the runtime whose threads serve them. A channel end may:
// at shutdown the runtime unwinds the tasks parked on channels (see shutdown()).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/notifier.h"

namespace olva::base::async {

/// A coroutine of the runtime; `co_await` it from another one, or start it with spawn / block_on.
template <class T = void>
using Task = boost::asio::awaitable<T>;

/// Where tasks and I/O objects run.
using Executor = boost::asio::any_io_executor;

/// Reports an exception that escaped a task nobody awaits (cancellation is not reported).
void report_task_failure(std::exception_ptr error) noexcept;

class Runtime;

namespace detail {

/// The blocking threads. Unlike an asio::thread_pool they can be left behind: shutdown waits a
/// bounded time for the jobs under way, then reports and abandons the threads still stuck.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// Queues `job`; `stop` is asked to stop at shutdown. After shutdown the job is dropped unrun.
  void post(std::stop_source stop, std::move_only_function<void()> job);

  /// Refuses new jobs, drops the queued ones, asks the running ones to stop and waits for them at
  /// most `limit`. Gives how many were still running (their threads are left to end alone).
  std::size_t shutdown(std::chrono::milliseconds limit);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// Makes `rt` the calling thread's runtime while alive (a blocking job runs for its runtime).
class ServingRuntime {
 public:
  explicit ServingRuntime(Runtime* rt);
  ~ServingRuntime();
  ServingRuntime(const ServingRuntime&) = delete;
  ServingRuntime& operator=(const ServingRuntime&) = delete;

 private:
  Runtime* previous_;
};

/// Wakes the threads blocked in TaskSet::shutdown_blocking: an io_context has stopped.
void wake_blocked_task_sets();

/// What a blocking job gives back: its value or its exception.
template <class R>
struct JobSlot {
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  std::mutex mutex;
  std::optional<Value> value;
  std::exception_ptr error;
  bool done = false;
  std::shared_ptr<Notifier> notifier = Notifier::make();

  void finish(std::optional<Value> v, std::exception_ptr e) {
    {
      std::lock_guard lock(mutex);
      value = std::move(v);
      error = e;
      done = true;
    }
    notifier->notify_all();
  }
};

template <class F, class... Args>
struct BlockingResult {
  using type = std::invoke_result_t<F&, Args&...>;
};
template <class F, class... Args>
  requires std::is_invocable_v<F&, std::stop_token, Args&...>
struct BlockingResult<F, Args...> {
  using type = std::invoke_result_t<F&, std::stop_token, Args&...>;
};
/// What blocking(fn, args...) gives: fn's result, whether or not it takes a stop token.
template <class F, class... Args>
using blocking_result_t = typename BlockingResult<F, Args...>::type;

/// Asks a job to stop unless it has ended: the awaiting task stopped waiting for it.
struct AbandonOnExit {
  std::stop_source& stop;
  bool ended = false;
  ~AbandonOnExit() {
    if (!ended) stop.request_stop();
  }
};

/// Waits for a job's slot. Cancelled, it ends at once and the job is abandoned. A job dropped
/// unrun at shutdown leaves the wait parked: the runtime destroys it with the other parked waits.
template <class R>
Task<R> await_job(std::shared_ptr<JobSlot<R>> slot, std::stop_source stop) {
  AbandonOnExit abandon{stop};
  for (;;) {
    auto seen = slot->notifier->epoch();
    {
      std::lock_guard lock(slot->mutex);
      if (slot->done) break;
    }
    co_await slot->notifier->wait(seen);
  }
  abandon.ended = true;
  if (slot->error) std::rethrow_exception(slot->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot->value);
}

}  // namespace detail

/// The io_context on its threads plus the blocking pool; one per process.
class Runtime {
 public:
  /// `threads` run the io_context (0: one per core); `blocking_threads` serve blocking() (0: at
  /// least four, else one per core). Also makes writes to a closed pipe fail with EPIPE instead of
  /// ending the process (SIGPIPE ignored; children get the default back).
  /// At shutdown, blocking work still running is waited for at most `blocking_join_limit`.
  explicit Runtime(std::size_t threads = 0, std::size_t blocking_threads = 0,
                   std::chrono::milliseconds blocking_join_limit = std::chrono::seconds(2));
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// The runtime serving the calling thread (its I/O threads and its blocking jobs), else the only
  /// runtime alive. Aborts when there is none or the thread's runtime is ambiguous: code that needs
  /// it runs under a runtime by construction.
  static Runtime& current();

  boost::asio::io_context& io_context() { return io_; }
  Executor executor() { return io_.get_executor(); }
  /// A new strand: handlers given to it never run concurrently.
  Executor make_strand() { return boost::asio::make_strand(io_); }
  std::size_t thread_count() const {
    std::lock_guard lock(threads_mutex_);
    return threads_.size();
  }

  /// Starts a detached task on its own strand. An exception escaping it is reported to stderr.
  void spawn(Task<void> task);

  /// Runs `task` to its end and gives its value (or rethrows its exception). For `main` and tests:
  /// it blocks the calling thread, so it must not be called from a runtime thread.
  template <class T>
  T block_on(Task<T> task);

  /// Runs `fn(args...)` (or `fn(stop_token, args...)` when fn takes a token first) on a blocking
  /// thread; the awaiting task resumes on its own strand with the result (or the exception `fn`
  /// threw). `fn` and the arguments are moved to the job, which owns them: pass values, never
  /// references into the caller's frame. When the awaiting task is cancelled it unwinds at once
  /// (operation_aborted) and the job is abandoned: its token is asked to stop and its result is
  /// dropped when it ends. A time limit: blocking_for (timer.h).
  template <class F, class... Args>
  auto blocking(F fn, Args... args) -> Task<detail::blocking_result_t<F, Args...>>;

  /// The runtime whose io_context `io` is, if any.
  static Runtime* owning(boost::asio::io_context* io);

  /// Marks the calling runtime thread as blocked until the guard ends (a TaskSet dropped in a task
  /// waits for its tasks): when no other thread would be left to serve the tasks, one more is
  /// started, so the wait cannot starve what it waits for.
  class BlockedThread {
   public:
    explicit BlockedThread(Runtime& rt);
    ~BlockedThread();
    BlockedThread(const BlockedThread&) = delete;
    BlockedThread& operator=(const BlockedThread&) = delete;

   private:
    Runtime& rt_;
  };

  /// Stops the io_context and joins its threads; tasks still waiting are destroyed (those parked
  /// on channels at once, the others with the context), so what they own is released. Blocking
  /// work is asked to stop and waited for at most the join limit; threads still stuck then are
  /// reported on stderr and left behind. Idempotent; the destructor calls it. Not from a runtime
  /// thread.
  void shutdown();

 private:
  void check_not_on_runtime_thread() const;
  void start_thread();

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  detail::BlockingPool pool_;
  std::chrono::milliseconds blocking_join_limit_;
  mutable std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
  std::size_t blocked_threads_ = 0;
  bool stopped_ = false;
};

/// Runs `fn(args...)` on the current runtime's blocking threads (see Runtime::blocking).
template <class F, class... Args>
auto blocking(F fn, Args... args) -> Task<detail::blocking_result_t<F, Args...>> {
  return Runtime::current().blocking(std::move(fn), std::move(args)...);
}

template <class T>
T Runtime::block_on(Task<T> task) {
  check_not_on_runtime_thread();
  std::promise<T> done;
  auto result = done.get_future();
  // A wrapper coroutine keeps T free of co_spawn's default-constructible requirement.
  auto wrapper = [](Task<T> inner, std::promise<T>& out) -> Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(inner);
      out.set_value();
    } else {
      out.set_value(co_await std::move(inner));
    }
  };
  boost::asio::co_spawn(make_strand(), wrapper(std::move(task), done),
                        [&done](std::exception_ptr e) {
                          if (e) done.set_exception(e);
                        });
  return result.get();
}

template <class F, class... Args>
auto Runtime::blocking(F fn, Args... args) -> Task<detail::blocking_result_t<F, Args...>> {
  using R = detail::blocking_result_t<F, Args...>;
  auto slot = std::make_shared<detail::JobSlot<R>>();
  std::stop_source stop;
  using Work = std::tuple<F, std::tuple<Args...>>;
  pool_.post(stop, [this, slot, token = stop.get_token(),
                    work = std::optional<Work>(std::in_place, std::move(fn), std::make_tuple(std::move(args)...))]() mutable {
    detail::ServingRuntime serving(this);
    std::optional<typename detail::JobSlot<R>::Value> value;
    std::exception_ptr error;
    try {
      auto& fn = std::get<0>(*work);
      auto& args = std::get<1>(*work);
      auto call = [&](auto&... a) -> R {
        if constexpr (std::is_invocable_v<F&, std::stop_token, Args&...>)
          return std::invoke(fn, token, a...);
        else
          return std::invoke(fn, a...);
      };
      if constexpr (std::is_void_v<R>) {
        std::apply(call, args);
        value.emplace();
      } else {
        value.emplace(std::apply(call, args));
      }
    } catch (...) {
      error = std::current_exception();
    }
    work.reset();  // the function and its arguments end before the awaiting task resumes
    slot->finish(std::move(value), error);
  });
  return detail::await_job<R>(std::move(slot), std::move(stop));
}

}  // namespace olva::base::async
