#pragma once
// The UI thread's executor and the background pool whose results come back to it.
//
// Everything that touches entities and windows runs on the foreground executor, one runnable at a
// time, in the order posted. Other threads reach it only through `post` (safe from any thread).
// Timers are kept by deadline on the UI clock: with the manual clock of the test application they
// fire only when the clock is stepped, each at its own instant.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "ui/clock.h"
#include "ui/task.h"

namespace olva::ui {

namespace detail {
/// The queue other threads post to; shared so that a post after the executor went is dropped.
struct PostQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::move_only_function<void()>> items;
  bool closed = false;
  std::uint64_t posts = 0;  // rises on every post: lets a waiter see that something came
};
}  // namespace detail

/// Posts work to the UI thread from anywhere; outlives the executor harmlessly.
class Dispatcher {
 public:
  Dispatcher() = default;
  explicit Dispatcher(std::shared_ptr<detail::PostQueue> q) : q_(std::move(q)) {}
  /// Queues `fn` for the UI thread; false when the executor has gone (the work is dropped).
  bool post(std::move_only_function<void()> fn) const;

 private:
  std::shared_ptr<detail::PostQueue> q_;
};

/// The one executor of the UI thread.
class ForegroundExecutor {
 public:
  explicit ForegroundExecutor(std::shared_ptr<Clock> clock);
  ~ForegroundExecutor();
  ForegroundExecutor(const ForegroundExecutor&) = delete;
  ForegroundExecutor& operator=(const ForegroundExecutor&) = delete;

  Instant now() const { return clock_->now(); }
  Clock& clock() { return *clock_; }
  Dispatcher dispatcher() const { return Dispatcher(queue_); }

  /// Queues `fn` to run on the UI thread after what is already queued. Safe from any thread.
  void post(std::move_only_function<void()> fn) const { dispatcher().post(std::move(fn)); }

  /// Starts `task` on the next turn; the returned handle still owns it (dropping it cancels).
  template <class T>
  Task<T> spawn(Task<T> task) {
    schedule(task.handle());
    return task;
  }
  /// Starts `task` and lets it run to its end on its own; it is destroyed if still parked when
  /// the executor goes.
  template <class T>
  void detach(Task<T> task) {
    auto h = task.release();
    if (!h) return;
    auto& p = h.promise();
    if (p.done) {
      h.destroy();
      return;
    }
    p.registry = &detached_;
    detached_.adopt(h);
    if (!p.started) schedule(h);
  }

  /// Ends after `delay` on the UI clock (at once when it is not positive).
  Task<void> timer(Duration delay);
  /// Ends when the UI clock reaches `deadline`.
  Task<void> timer_until(Instant deadline);

  /// Runs the queued runnables, and those they queue, until the queue is empty. True when any ran.
  bool run_queued();
  /// Moves the timers whose deadline has come to the queue, earliest first. True when any fired.
  bool fire_due_timers();
  /// The earliest pending timer's deadline.
  std::optional<Instant> next_deadline() const;
  /// Blocks until something is posted or, with a deadline, until the system clock reaches it.
  void wait_for_work(std::optional<Instant> deadline);
  /// Blocks until something is posted after `seen` posts (see post_count).
  void wait_for_post(std::uint64_t seen);
  std::uint64_t post_count() const;

  /// Called after each runnable, with nothing of a task on the stack (the application flushes
  /// what the runnable left, releases included, there).
  void set_after_runnable(std::function<void()> hook) { after_runnable_ = std::move(hook); }
  /// Whether a runnable (and so possibly a task) is on the stack.
  bool in_runnable() const { return depth_ > 0; }
  std::size_t detached_count() const { return detached_.size(); }
  std::size_t timer_count() const { return timers_.size(); }

  /// Destroys the detached tasks and drops what is queued; later posts are dropped.
  void shut_down();

  /// A leaf wait on a timer (used by timer()).
  struct TimerWait {
    ForegroundExecutor* exec;
    Instant deadline;
    std::shared_ptr<detail::Waker> waker = std::make_shared<detail::Waker>();
    std::optional<std::pair<Instant, std::uint64_t>> key;
    bool await_ready() const { return exec->now() >= deadline; }
    void await_suspend(std::coroutine_handle<> h);
    void await_resume() const noexcept {}
    ~TimerWait();
  };

 private:
  template <class P>
  void schedule(std::coroutine_handle<P> h) {
    auto& p = h.promise();
    if (p.started) return;
    p.started = true;
    if (!p.alive) p.alive = std::make_shared<char>();
    std::weak_ptr<char> alive = p.alive;
    post([h, alive] {
      if (alive.lock()) h.resume();
    });
  }

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<detail::PostQueue> queue_;
  std::map<std::pair<Instant, std::uint64_t>, std::shared_ptr<detail::Waker>> timers_;
  std::uint64_t timer_seq_ = 0;
  int depth_ = 0;
  std::function<void()> after_runnable_;
  detail::TaskRegistry detached_;
};

/// The pool for work that would stall the UI thread. Results come back as the resumption of the
/// awaiting UI task. With no threads it is deterministic: jobs wait until `run_pending` runs them
/// on the calling thread (the test application does, while it runs until idle).
class BackgroundExecutor {
 public:
  BackgroundExecutor(ForegroundExecutor& foreground, std::size_t threads);
  ~BackgroundExecutor();
  BackgroundExecutor(const BackgroundExecutor&) = delete;
  BackgroundExecutor& operator=(const BackgroundExecutor&) = delete;

  /// Runs `fn()` (or `fn(stop_token)`) on the pool; the task ends on the UI thread with its value
  /// or its exception. Dropping the task drops the result and asks the job to stop.
  template <class F>
  auto spawn(F fn) -> Task<std::invoke_result_t<F&>>
    requires std::is_invocable_v<F&>
  {
    return run_job<std::invoke_result_t<F&>>(
        [fn = std::move(fn)](std::stop_token) mutable { return fn(); });
  }
  template <class F>
  auto spawn(F fn) -> Task<std::invoke_result_t<F&, std::stop_token>>
    requires std::is_invocable_v<F&, std::stop_token>
  {
    return run_job<std::invoke_result_t<F&, std::stop_token>>(std::move(fn));
  }

  /// Deterministic mode: runs the queued jobs here. True when any ran.
  bool run_pending();
  /// Jobs whose result has not yet been posted back.
  std::size_t outstanding() const;
  std::size_t thread_count() const { return threads_.size(); }
  /// Stops the threads; queued jobs are dropped, running ones asked to stop and waited for.
  void shut_down();

 private:
  template <class R>
  struct JobState {
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    detail::Waker waker;
    std::optional<Value> value;
    std::exception_ptr error;
    std::stop_source stop;
  };

  template <class R, class F>
  struct JobWait {
    BackgroundExecutor* pool;
    F fn;
    std::shared_ptr<JobState<R>> state = std::make_shared<JobState<R>>();
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      state->waker.handle = h;
      state->waker.armed = true;
      pool->submit(state->stop,
                   [pool = pool, fn = std::move(fn), state = state, back = pool->dispatcher_](std::stop_token token) mutable {
                     std::optional<typename JobState<R>::Value> value;
                     std::exception_ptr error;
                     try {
                       if constexpr (std::is_void_v<R>) {
                         fn(token);
                         value.emplace();
                       } else {
                         value.emplace(fn(token));
                       }
                     } catch (...) {
                       error = std::current_exception();
                     }
                     back.post([pool = pool, state = std::move(state), value = std::move(value), error]() mutable {
                       pool->delivered();
                       state->value = std::move(value);
                       state->error = error;
                       state->waker.wake();
                     });
                   });
    }
    R await_resume() {
      if (state->error) std::rethrow_exception(state->error);
      if constexpr (!std::is_void_v<R>) return std::move(*state->value);
    }
    ~JobWait() {
      if (state->waker.armed) {
        state->waker.armed = false;
        state->stop.request_stop();
      }
    }
  };

  template <class R, class F>
  Task<R> run_job(F fn) {
    co_return co_await JobWait<R, F>{this, std::move(fn)};
  }

  void delivered();
  void submit(std::stop_source stop, std::move_only_function<void(std::stop_token)> job);
  void worker();

  struct Job {
    std::stop_source stop;
    std::move_only_function<void(std::stop_token)> run;
  };
  Dispatcher dispatcher_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::vector<std::stop_source> running_;
  std::size_t outstanding_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace olva::ui
