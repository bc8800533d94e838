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
//   }
//
// The coroutine rule (scripts/check-code refuses what breaks it; tests/toolchain shows why):
//  1. Tasks are owned. Start them in a TaskSet or TaskScope owned by the frame whose references
//     they use, so they end before what they point at; only this runtime spawns detached tasks.
//  2. A capturing coroutine lambda is not called where it is written unless it is awaited there:
//     `co_await [&]() -> Task<> { ... }()` is fine, `tasks.spawn([x]() -> Task<> { ... }())` is
//     not (the closure that holds `x` ends with the statement). Name the lambda in the frame, or
//     pass what the coroutine needs as its parameters, which live in its own frame.
//  3. No thread_local is read in a coroutine: clang keeps a thread-local's address across a
//     suspension, and a task may resume on another thread. Read it in an ordinary function.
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
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace olva::base::async {

/// A coroutine of the runtime; `co_await` it from another one, or start it with spawn / block_on.
template <class T = void>
using Task = boost::asio::awaitable<T>;

/// Where tasks and I/O objects run.
using Executor = boost::asio::any_io_executor;

/// Reports an exception that escaped a task nobody awaits (cancellation is not reported).
void report_task_failure(std::exception_ptr error) noexcept;

/// The io_context on its threads plus the blocking pool; one per process.
class Runtime {
 public:
  /// `threads` run the io_context (0: one per core); `blocking_threads` serve blocking() (0: at
  /// least four, else one per core). Also makes writes to a closed pipe fail with EPIPE instead of
  /// ending the process (SIGPIPE ignored; children get the default back).
  explicit Runtime(std::size_t threads = 0, std::size_t blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// The runtime serving the calling thread, else the one created first and still alive. Aborts
  /// when there is none: code that needs it runs under a runtime by construction.
  static Runtime& current();

  boost::asio::io_context& io_context() { return io_; }
  Executor executor() { return io_.get_executor(); }
  /// A new strand: handlers given to it never run concurrently.
  Executor make_strand() { return boost::asio::make_strand(io_); }
  std::size_t thread_count() const { return threads_.size(); }

  /// Starts a detached task on its own strand. An exception escaping it is reported to stderr.
  void spawn(Task<void> task);

  /// Runs `task` to its end and gives its value (or rethrows its exception). For `main` and tests:
  /// it blocks the calling thread, so it must not be called from a runtime thread.
  template <class T>
  T block_on(Task<T> task);

  /// Runs `fn(args...)` on a blocking thread; the awaiting task resumes on its own strand with the
  /// result (or the exception `fn` threw). The arguments are moved to the pool, so pass values,
  /// not references into the caller's frame. Not cancellable once started.
  template <class F, class... Args>
  auto blocking(F fn, Args... args) -> Task<std::invoke_result_t<F&, Args&...>>;

  /// Stops the io_context and joins every thread; tasks still waiting are destroyed (those parked
  /// on channels at once, the others with the context), so what they own is released. Idempotent;
  /// the destructor calls it. Not from a runtime thread.
  void shutdown();

 private:
  void check_not_on_runtime_thread() const;

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::thread_pool pool_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

/// Runs `fn(args...)` on the current runtime's blocking threads (see Runtime::blocking).
template <class F, class... Args>
auto blocking(F fn, Args... args) -> Task<std::invoke_result_t<F&, Args&...>> {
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
auto Runtime::blocking(F fn, Args... args) -> Task<std::invoke_result_t<F&, Args&...>> {
  using R = std::invoke_result_t<F&, Args&...>;
  auto on_pool = [](F f, Args... a) -> Task<R> { co_return std::invoke(f, a...); };
  // co_spawn on the pool, completed back on the caller's executor. No cancellation slot is passed
  // on: a cancel reaching the pool's coroutine would be thrown where nothing catches it (ending
  // the process); the caller unwinds at its next wait instead.
  return boost::asio::co_spawn(pool_.get_executor(), on_pool(std::move(fn), std::move(args)...),
                               boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                                   boost::asio::use_awaitable));
}

}  // namespace olva::base::async
