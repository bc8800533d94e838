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
  std::size_t senders = 1;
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
}  // namespace detail

/// The sending half; copyable, and any copy can subscribe new receivers.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { add(); }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      add();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  /// Puts `value` in the next slot for every current receiver; never waits. Returns the number of
  /// receivers; with none the value is dropped.
  std::size_t send(T value) {
    if (!state_) return 0;
    std::optional<T> overwritten;  // destroyed outside the lock
    std::size_t receivers;
    {
      std::lock_guard lock(state_->mutex);
      receivers = state_->receivers;
      if (receivers == 0) return 0;
      auto& slot = state_->slots[state_->tail % state_->slots.size()];
      overwritten.swap(slot);
      slot.emplace(std::move(value));
      ++state_->tail;
    }
    state_->notifier->notify_all();
    return receivers;
  }

  /// A new receiver that sees the values sent from now on.
  Receiver<T> subscribe() const { return Receiver<T>(state_); }

  std::size_t receiver_count() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}

  void add() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->notifier->notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::State<T>> state_;
};

/// One subscription; a copy continues from the same position independently. One task at a time.
template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) : state_(other.state_), next_(other.next_) { add(); }
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  Receiver& operator=(const Receiver& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      next_ = other.next_;
      add();
    }
    return *this;
  }
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  ~Receiver() { release(); }

  /// The next value, waiting for one; lagged (then the oldest kept value on the next call) or
  /// closed instead when that is the case.
  Task<std::expected<T, RecvError>> recv() {
    auto s = state_;
    if (!s) co_return std::unexpected(RecvError{RecvError::Kind::closed});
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
    if (!state_) return std::unexpected(RecvError{RecvError::Kind::closed});
    std::lock_guard lock(state_->mutex);
    if (auto step = state_->take(next_)) return std::move(*step);
    return std::unexpected(RecvError{RecvError::Kind::empty});
  }

  /// Values buffered for this receiver (lagged ones included).
  std::uint64_t pending() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->tail - next_;
  }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->tail;
  }

  void add() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }
    state_.reset();
  }

  std::shared_ptr<detail::State<T>> state_;
  std::uint64_t next_ = 0;
};

/// A channel keeping the last `capacity` values (at least 1) for slow receivers.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::State<T>>(capacity == 0 ? 1 : capacity);
  Receiver<T> rx(s);
  return {Sender<T>(std::move(s)), std::move(rx)};
}

}  // namespace olva::base::async::broadcast
