#pragma once
// A fan-out channel with a fixed number of slots: every receiver sees every value sent after it
// subscribed, unless it falls more than `capacity` values behind. Sending never waits: the oldest
// value is overwritten, and a receiver that missed values is told how many (RecvError lagged, with
// `missed`) and resumes at the oldest value still kept.
//
//   auto [tx, rx] = broadcast::channel<Response>(64);
//   auto rx2 = tx.subscribe();             // sees values sent from now on
//   tx.send(response);                     // any thread; returns how many receivers will see it
//   auto got = co_await rx.recv();
//   if (!got && got.error().kind == broadcast::RecvError::Kind::lagged) ... got.error().missed
//
// Values are copied to each receiver, so T is copyable (use shared_ptr<const X> for big records).
// The channel closes when the last sender is dropped; receivers still get what is buffered first.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/channel_handle.h"
#include "base/async/notifier.h"
#include "base/async/runtime.h"

namespace olva::base::async::broadcast {

/// Why a receive gave no value.
struct RecvError {
  enum class Kind {
    empty,   // try_recv only: nothing new yet
    closed,  // every sender is gone and this receiver has read everything
    lagged,  // `missed` values were overwritten before this receiver read them
  };
  Kind kind = Kind::closed;
  std::uint64_t missed = 0;

  bool operator==(const RecvError&) const = default;
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct State {
  explicit State(std::size_t cap) : slots(cap) {}
  std::mutex mutex;
  std::vector<std::optional<T>> slots;
  std::uint64_t tail = 0;  // position of the next value sent
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::shared_ptr<async::detail::Notifier> notifier = async::detail::Notifier::make();

  std::uint64_t oldest() const { return tail > slots.size() ? tail - slots.size() : 0; }

  // Under the mutex: the receive step for a receiver at `next`; nullopt means wait.
  std::optional<std::expected<T, RecvError>> take(std::uint64_t& next) {
    if (next < oldest()) {
      std::uint64_t missed = oldest() - next;
      next = oldest();
      return std::unexpected(RecvError{RecvError::Kind::lagged, missed});
    }
    if (next < tail) return *slots[next++ % slots.size()];
    if (senders == 0) return std::unexpected(RecvError{RecvError::Kind::closed});
    return std::nullopt;
  }
};

template <class T>
using SenderHandle = async::detail::CountedHandle<State<T>, &State<T>::senders, async::detail::OnClose::wake>;
template <class T>
using ReceiverHandle = async::detail::CountedHandle<State<T>, &State<T>::receivers, async::detail::OnClose::silent>;
}  // namespace detail

/// The sending half; copyable, and any copy can subscribe new receivers.
template <class T>
class Sender {
 public:
  /// Puts `value` in the next slot for every current receiver; never waits. Returns the number of
  /// receivers; with none the value is dropped.
  std::size_t send(T value) {
    if (!handle_) return 0;
    auto& s = *handle_;
    std::optional<T> overwritten;  // destroyed outside the lock
    std::size_t receivers;
    {
      std::lock_guard lock(s.mutex);
      receivers = s.receivers;
      if (receivers == 0) return 0;
      auto& slot = s.slots[s.tail % s.slots.size()];
      overwritten.swap(slot);
      slot.emplace(std::move(value));
      ++s.tail;
    }
    s.notifier->notify_all();
    return receivers;
  }

  /// A new receiver that sees the values sent from now on.
  Receiver<T> subscribe() const { return Receiver<T>(handle_.shared()); }

  std::size_t receiver_count() const {
    if (!handle_) return 0;
    std::lock_guard lock(handle_->mutex);
    return handle_->receivers;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::State<T>> s) : handle_(std::move(s)) {}

  detail::SenderHandle<T> handle_;
};

/// One subscription; a copy continues from the same position independently. One task at a time.
template <class T>
class Receiver {
 public:
  /// The next value, waiting for one; lagged (then the oldest kept value on the next call) or
  /// closed instead when that is the case.
  Task<std::expected<T, RecvError>> recv() {
    if (!handle_) co_return std::unexpected(RecvError{RecvError::Kind::closed});
    auto s = handle_.shared();
    for (;;) {
      auto seen = s->notifier->epoch();
      {
        std::lock_guard lock(s->mutex);
        if (auto step = s->take(next_)) co_return std::move(*step);
      }
      co_await s->notifier->wait(seen);
    }
  }

  /// As recv, with RecvError empty instead of waiting.
  std::expected<T, RecvError> try_recv() {
    if (!handle_) return std::unexpected(RecvError{RecvError::Kind::closed});
    std::lock_guard lock(handle_->mutex);
    if (auto step = handle_->take(next_)) return std::move(*step);
    return std::unexpected(RecvError{RecvError::Kind::empty});
  }

  /// Values buffered for this receiver (lagged ones included).
  std::uint64_t pending() const {
    if (!handle_) return 0;
    std::lock_guard lock(handle_->mutex);
    return handle_->tail - next_;
  }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::State<T>> s)
      : handle_(std::move(s), [this](detail::State<T>& state) { next_ = state.tail; }) {}

  std::uint64_t next_ = 0;  // before the handle, which sets it as it joins
  detail::ReceiverHandle<T> handle_;
};

/// A channel keeping the last `capacity` values (at least 1) for slow receivers.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::State<T>>(capacity == 0 ? 1 : capacity);
  Receiver<T> rx(s);
  return {Sender<T>(std::move(s)), std::move(rx)};
}

}  // namespace olva::base::async::broadcast
