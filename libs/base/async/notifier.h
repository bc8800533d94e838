#pragma once
// The wake-up primitive under every channel and set of this toolkit.
//
// A waiter reads the epoch, checks its condition under the owner's own lock, and only then waits for
// the epoch to move. A change made after the check bumps the epoch, so no wake-up is ever lost, and
// the owner's lock is never held across the wait.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace olva::base::async::detail {

/// The io_context behind an executor of it or of a strand on it; null for other executors.
boost::asio::io_context* io_context_of(const boost::asio::any_io_executor& ex);

/// Destroys, without resuming, every wait parked on any notifier whose task belongs to `io`. The
/// runtime calls it at shutdown so that parked tasks unwind (dropping their children, locks and
/// channel ends) instead of leaking, and no wake-up later reaches the dead context.
void drop_parked_waits(boost::asio::io_context* io);

/// A generation counter with awaitable waits for its next change; safe from any thread.
class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  static std::shared_ptr<Notifier> make() { return std::make_shared<Notifier>(); }

  /// The current generation. Read it before checking the condition a wait is for.
  std::uint64_t epoch() const {
    std::lock_guard lock(mutex_);
    return epoch_;
  }

  /// Moves the generation on and wakes every waiter (each resumes on its own executor).
  void notify_all() {
    std::list<std::shared_ptr<WaiterBase>> woken;
    {
      std::lock_guard lock(mutex_);
      ++epoch_;
      woken.swap(waiters_);
      for (auto& w : woken) w->queued = false;
    }
    for (auto& w : woken) w->complete({});
  }

  /// Completes once the generation differs from `seen` (at once when it already does). A cancelled
  /// wait ends with boost::asio::error::operation_aborted, which a coroutine sees as a thrown
  /// boost::system::system_error.
  boost::asio::awaitable<void> wait(std::uint64_t seen) {
    auto self = shared_from_this();  // keeps this notifier alive across the wait
    Notifier* raw = self.get();
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                         void(boost::system::error_code)>(
        [raw, seen](auto handler) { raw->start(std::move(handler), seen); }, boost::asio::use_awaitable);
    // Woken, but cancelled before resuming (the loser of a || race): end here, so the caller does
    // not go on to take a value that the race would then throw away.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none)
      throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

 private:
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void complete(boost::system::error_code ec) = 0;
    bool queued = false;  // guarded by the notifier's mutex
    std::list<std::shared_ptr<WaiterBase>>::iterator where;
    boost::asio::io_context* context = nullptr;
  };
  friend void drop_parked_waits(boost::asio::io_context* io);

  template <class Handler>
  struct Waiter final : WaiterBase {
    explicit Waiter(Handler&& h) : handler(std::move(h)) {}
    void complete(boost::system::error_code ec) override {
      // Resume on the waiter's own executor, never inside the notifier's caller.
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
  };

  template <class Handler>
  void start(Handler handler, std::uint64_t seen) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<Waiter<Handler>>(std::move(handler));
    waiter->context = io_context_of(boost::asio::get_associated_executor(waiter->handler));
    {
      std::lock_guard lock(mutex_);
      if (epoch_ == seen) {
        waiter->queued = true;
        waiters_.push_front(waiter);
        waiter->where = waiters_.begin();
        if (slot.is_connected()) {
          // Weak references: a cancel arriving after the wait ended must find nothing to do.
          slot.assign([weak_self = weak_from_this(),
                       weak_waiter = std::weak_ptr<WaiterBase>(waiter)](boost::asio::cancellation_type_t) {
            auto self = weak_self.lock();
            auto w = weak_waiter.lock();
            if (self && w) self->cancel(w);
          });
        }
        return;
      }
    }
    waiter->complete({});
  }

  void cancel(const std::shared_ptr<WaiterBase>& w) {
    {
      std::lock_guard lock(mutex_);
      if (!w->queued) return;
      w->queued = false;
      waiters_.erase(w->where);
    }
    w->complete(boost::asio::error::operation_aborted);
  }

  mutable std::mutex mutex_;
  std::uint64_t epoch_ = 0;
  std::list<std::shared_ptr<WaiterBase>> waiters_;
};

}  // namespace olva::base::async::detail
