#pragma once
// Service requests for tasks of the asynchronous runtime. A request is a blocking libcurl exchange,
// so it runs on the runtime's blocking threads. A task that stops waiting (cancelled, or the other
// branch of a race finished first) goes on at once and abandons the exchange: the job is asked to
// stop, the exchange ends within moments, its connection is closed, and nothing is recorded in the
// reachability register.
//
//   auto who = co_await client::run_request([api] { return client::fetch_whoami(api); });
//
// The job may outlive the awaiting frame, so it owns what it uses: capture by value (or pass the
// arguments after fn, which are moved into the job), never by reference.
//
// Only code that runs tasks includes this header (it brings in Boost.Asio).

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "base/async/runtime.h"
#include "client/http_client.h"

namespace olva::client {

/// Runs `fn(args...)` (one or more blocking client calls) on a blocking thread of the current
/// runtime; cancelling the awaiting task ends its wait with operation_aborted and abandons the
/// exchange under way.
template <class F, class... Args>
auto run_request(F fn, Args... args) -> base::async::Task<std::invoke_result_t<F&, Args&...>> {
  using R = std::invoke_result_t<F&, Args&...>;
  auto job = [](std::stop_token stop, F& f, Args&... a) -> R {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::stop_callback abandon(stop, [&flag] { flag->store(true); });
    CancelScope scope(flag);
    return std::invoke(f, a...);
  };
  return base::async::blocking(job, std::move(fn), std::move(args)...);
}

}  // namespace olva::client
