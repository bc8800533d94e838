#pragma once
// Tasks of the UI thread: C++20 coroutines that run on the foreground executor, one at a time.
//
//   Task<int> load(AsyncApp cx) { co_await cx.timer(500ms); co_return 7; }
//   auto task = app.spawn(load);      // started on the foreground executor
//   task = {};                        // dropped: the coroutine ends at its current wait
//
// A task is owned by its `Task` handle: dropping the handle destroys the coroutine frame at the
// wait it is parked on, and the wait's own destructor withdraws it (a timer leaves the timer list,
// a background result is dropped and its job asked to stop). `detach()` hands the frame to the
// executor, which owns it until it ends or the application goes. Awaiting a task (`co_await
// std::move(task)`) starts it if it has not started and resumes the awaiting one when it ends.
//
// The rules of our runtime hold here too: a coroutine lambda that captures is given to `spawn`
// (which keeps it in the task's frame), never called where it is written; no per-thread state is
// read in a coroutine.
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>

namespace olva::ui {

template <class T = void>
class Task;

namespace detail {

/// The frames of detached tasks, destroyed when they end or when the registry goes.
class TaskRegistry {
 public:
  TaskRegistry() = default;
  TaskRegistry(const TaskRegistry&) = delete;
  TaskRegistry& operator=(const TaskRegistry&) = delete;
  ~TaskRegistry() { destroy_all(); }

  void adopt(std::coroutine_handle<> h) { frames_.insert(h.address()); }
  void finished(std::coroutine_handle<> h) {
    frames_.erase(h.address());
    h.destroy();
  }
  /// Destroys every detached frame still parked (at shutdown).
  void destroy_all() {
    while (!frames_.empty()) {
      auto it = frames_.begin();
      void* frame = *it;
      frames_.erase(it);
      std::coroutine_handle<>::from_address(frame).destroy();
    }
  }
  std::size_t size() const { return frames_.size(); }

 private:
  std::unordered_set<void*> frames_;
};

/// Writes an exception that ended a detached task to standard error.
void report_detached_failure(std::exception_ptr error) noexcept;

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  TaskRegistry* registry = nullptr;  // set once detached
  std::shared_ptr<char> alive;       // made when the task is scheduled; posted starts check it
  bool started = false;
  bool done = false;

  std::suspend_always initial_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }

  struct Final {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto& p = h.promise();
      p.done = true;
      if (p.continuation) return p.continuation;
      if (p.registry) {
        if (p.error) report_detached_failure(p.error);
        p.registry->finished(h);
      }
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  Final final_suspend() noexcept { return {}; }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

/// What a leaf wait parks: the coroutine to resume, unless the wait was withdrawn.
struct Waker {
  std::coroutine_handle<> handle;
  bool armed = false;
  void wake() {
    if (!armed) return;
    armed = false;
    handle.resume();
  }
};

}  // namespace detail

/// A coroutine of the UI thread; see the top of this header.
template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) : h_(h) {}
  Task(Task&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  /// Whether this handle holds a task.
  bool valid() const { return static_cast<bool>(h_); }
  /// Whether the task has ended (with a value or an exception).
  bool is_ready() const { return h_ && h_.promise().done; }

  /// Drops the task: it ends at its current wait (or never starts).
  void reset() {
    if (h_) std::exchange(h_, nullptr).destroy();
  }

  /// The frame, for the executor: scheduling and detaching.
  Handle handle() const { return h_; }
  Handle release() { return std::exchange(h_, nullptr); }

  struct Awaiter {
    Task task;
    bool await_ready() const noexcept { return task.h_.promise().done; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> parent) noexcept {
      auto& p = task.h_.promise();
      p.continuation = parent;
      if (!p.started) {
        p.started = true;
        return task.h_;
      }
      return std::noop_coroutine();
    }
    T await_resume() {
      auto& p = task.h_.promise();
      if (p.error) std::rethrow_exception(p.error);
      if constexpr (!std::is_void_v<T>) return std::move(*p.value);
    }
  };
  Awaiter operator co_await() && { return Awaiter{std::move(*this)}; }

  /// The value of an ended task (its exception rethrown); for tests and the executor.
  T take() {
    auto& p = h_.promise();
    if (p.error) std::rethrow_exception(p.error);
    if constexpr (!std::is_void_v<T>) return std::move(*p.value);
  }

 private:
  Handle h_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

}  // namespace olva::ui
