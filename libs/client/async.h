#pragma once
// Service requests for tasks of the asynchronous runtime. A request is a blocking libcurl exchange,
// so it runs on the client's own request threads; a task that stops waiting (cancelled, or the
// other branch of a race finished first) abandons it: the exchange ends within moments, its
// connection is closed, and nothing is recorded in the reachability register.
//
//   auto who = co_await client::run_request([&] { return client::fetch_whoami(api); });
//
// Only code that runs tasks includes this header (it brings in Boost.Asio).

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "base/async/runtime.h"
#include "client/http_client.h"

namespace olva::client {

/// The threads that carry blocking service requests for tasks (they live as long as the process).
boost::asio::thread_pool& request_pool();

/// Runs `fn` (one or more blocking client calls) on a request thread; cancelling the awaiting task
/// abandons the exchange under way and ends the wait with operation_aborted.
template <class F>
auto run_request(F fn) -> base::async::Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
      [fn = std::move(fn), flag](auto handler) mutable {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([flag](boost::asio::cancellation_type) { flag->store(true); });
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        boost::asio::post(request_pool(), [fn = std::move(fn), flag, handler = std::move(handler),
                                           work = std::move(work)]() mutable {
          std::exception_ptr error;
          std::optional<R> result;
          {
            CancelScope scope(flag);
            try {
              result.emplace(fn());
            } catch (...) {
              error = std::current_exception();
            }
          }
          if (!error && flag->load())
            error = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
          auto ex = work.get_executor();
          boost::asio::dispatch(ex, [handler = std::move(handler), error, result = std::move(result)]() mutable {
            boost::asio::get_associated_cancellation_slot(handler).clear();
            if (error || !result) std::move(handler)(error, R{});
            else std::move(handler)(nullptr, std::move(*result));
          });
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace olva::client
