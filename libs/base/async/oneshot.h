#pragma once
// A channel for exactly one value: a reply to a request, the end of a job.
//
//   auto [tx, rx] = oneshot::channel<Reply>();
//   tx.send(reply);                    // any thread; fails if the receiver is gone
//   Result<Reply> r = co_await rx.recv();  // ErrorKind::closed if tx was dropped unsent

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/notifier.h"
#include "base/async/runtime.h"
#include "base/result.h"

namespace olva::base::async::oneshot {

/// Why try_recv gave nothing: not sent yet, or the sender is gone (or the value was taken).
enum class TryRecvError { empty, closed };

namespace detail {
template <class T>
struct State {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_open = true;
  bool receiver_open = true;
  std::shared_ptr<async::detail::Notifier> notifier = async::detail::Notifier::make();
};
}  // namespace detail

template <class T>
class Receiver;

/// The sending half: one send, then it is spent.
template <class T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { release(); }

  /// Delivers `value`. Fails with ErrorKind::closed when the receiver is gone or this sender was
  /// already used.
  Result<void> send(T value) {
    if (!state_) return fail(ErrorKind::closed, "the value was already sent");
    auto s = std::move(state_);
    {
      std::lock_guard lock(s->mutex);
      s->sender_open = false;
      if (!s->receiver_open) return fail(ErrorKind::closed, "the receiver is gone");
      s->value.emplace(std::move(value));
    }
    s->notifier->notify_all();
    return {};
  }

  /// True once the receiver is dropped (or this sender is spent).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_open;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_open = false;
    }
    state_->notifier->notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::State<T>> state_;
};

/// The receiving half.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  /// Waits for the value. Fails with ErrorKind::closed when the sender was dropped without
  /// sending (or the value was already received).
  Task<Result<T>> recv() {
    auto s = state_;
    if (!s) co_return closed();
    for (;;) {
      auto seen = s->notifier->epoch();
      {
        std::lock_guard lock(s->mutex);
        if (s->value) {
          T v = std::move(*s->value);
          s->value.reset();
          co_return v;
        }
        if (!s->sender_open) co_return closed();
      }
      co_await s->notifier->wait(seen);
    }
  }

  /// The value if it was sent.
  std::expected<T, TryRecvError> try_recv() {
    if (!state_) return std::unexpected(TryRecvError::closed);
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      T v = std::move(*state_->value);
      state_->value.reset();
      return v;
    }
    return std::unexpected(state_->sender_open ? TryRecvError::empty : TryRecvError::closed);
  }

  /// Refuses the value from now on: the sender's send() fails.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_open = false;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}

  static std::unexpected<Error> closed() {
    return fail(ErrorKind::closed, "the sender was dropped without sending a value");
  }

  void release() {
    if (!state_) return;
    std::optional<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_open = false;
      dropped.swap(state_->value);
    }
    state_.reset();
  }

  std::shared_ptr<detail::State<T>> state_;
};

/// A new one-value channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace olva::base::async::oneshot
