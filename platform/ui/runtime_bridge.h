#pragma once
// The bridge from UI tasks to the process's runtime (base/async): the desktop hands its one
// runtime to the UI at set-up, and UI code awaits runtime work without blocking the UI thread.
//
//   set_runtime(app, runtime);                                       // once, at launch
//   auto got = co_await on_runtime(cx, fetch_status(url));           // a base::async::Task<T>
//   if (!got) ...                                                    // Result<T>
//
// The runtime task runs in a task set owned by the UI wait; dropping the UI task cancels it and
// waits for it to unwind, so it never outlives what it was lent. Its value comes back to the UI
// thread through the foreground executor's queue.
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/runtime.h"
#include "base/async/task_set.h"
#include "base/result.h"
#include "ui/app.h"

namespace olva::ui {

/// The global that holds the process's runtime once handed over.
struct RuntimeHandle {
  std::shared_ptr<base::async::Runtime> runtime;
};

void set_runtime(App& app, std::shared_ptr<base::async::Runtime> runtime);
/// The runtime handed to the UI; none before set_runtime.
std::shared_ptr<base::async::Runtime> runtime_of(App& app);
/// The failure of runtime work asked for before a runtime was handed over.
base::Error no_runtime_error();

namespace detail {

template <class T>
struct RuntimeDelivery {
  Waker waker;
  std::optional<base::Result<T>> out;
};

/// Runs on the runtime: awaits the work and posts what it gave to the UI thread.
template <class T>
base::async::Task<void> forward_to_ui(base::async::Task<T> work, Dispatcher back,
                                      std::shared_ptr<RuntimeDelivery<T>> delivery) {
  base::Result<T> out = base::fail(base::ErrorKind::other, "the runtime work ended without a result");
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      out = {};
    } else {
      out = co_await std::move(work);
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;  // cancelled: unwind
    out = base::fail(base::ErrorKind::other, e.what());
  } catch (const std::exception& e) {
    out = base::fail(base::ErrorKind::other, e.what());
  }
  back.post([delivery = std::move(delivery), out = std::move(out)]() mutable {
    delivery->out = std::move(out);
    delivery->waker.wake();
  });
}

template <class T>
struct RuntimeWait {
  std::shared_ptr<base::async::Runtime> runtime;
  base::async::Task<T> work;
  Dispatcher back;
  std::shared_ptr<RuntimeDelivery<T>> delivery = std::make_shared<RuntimeDelivery<T>>();
  std::unique_ptr<base::async::TaskSet> tasks;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    delivery->waker.handle = h;
    delivery->waker.armed = true;
    tasks = std::make_unique<base::async::TaskSet>(runtime->executor());
    tasks->spawn(forward_to_ui<T>(std::move(work), back, delivery));
  }
  base::Result<T> await_resume() { return std::move(*delivery->out); }
  ~RuntimeWait() {
    delivery->waker.armed = false;
    tasks.reset();  // cancels the runtime task if still running and waits for it to unwind
  }
};

template <class T>
Task<base::Result<T>> await_runtime(std::shared_ptr<base::async::Runtime> runtime, base::async::Task<T> work,
                                    Dispatcher back) {
  if (!runtime) co_return std::unexpected(no_runtime_error());
  co_return co_await RuntimeWait<T>{std::move(runtime), std::move(work), std::move(back)};
}

}  // namespace detail

/// Runs `work` on the process's runtime; the UI task resumes on the UI thread with its value, or
/// with its failure (an exception it threw becomes an Error).
template <class T>
Task<base::Result<T>> on_runtime(App& app, base::async::Task<T> work) {
  return detail::await_runtime<T>(runtime_of(app), std::move(work), app.foreground().dispatcher());
}

}  // namespace olva::ui
