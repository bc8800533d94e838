#pragma once
// A channel for exactly one value: a reply to a request, the end of a job.
//
//   auto [tx, rx] = oneshot::channel<Reply>();
//   tx.send(reply);                    // any thread; fails if the receiver is gone
//   Result<Reply> r = co_await rx.recv();  // ErrorKind::closed if tx was dropped unsent

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/channel_handle.h"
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
  std::size_t senders = 0;    // the one sender, until it sends or is dropped
  std::size_t receivers = 0;  // the one receiver, until it is dropped
  bool receiver_open = true;  // false once the receiver is dropped or closed
  std::shared_ptr<async::detail::Notifier> notifier = async::detail::Notifier::make();

  /// The receiver is gone: the value is refused, and one already sent is handed back to be dropped.
  std::optional<T> close_receiving() {
    receiver_open = false;
    return std::exchange(value, std::nullopt);
  }
};

template <class T>
using SenderHandle = async::detail::SoleHandle<State<T>, &State<T>::senders, async::detail::OnClose::wake>;
template <class T>
using ReceiverHandle = async::detail::SoleHandle<State<T>, &State<T>::receivers, async::detail::OnClose::silent,
                                                    async::detail::MovedFrom::empty, &State<T>::close_receiving>;
}  // namespace detail

template <class T>
class Receiver;

/// The sending half: one send, then it is spent.
template <class T>
class Sender {
 public:
  /// Delivers `value`. Fails with ErrorKind::closed when the receiver is gone or this sender was
  /// already used.
  Result<void> send(T value) {
    if (!handle_) return fail(ErrorKind::closed, "the value was already sent");
    bool delivered = false;
    // Delivered in the same step as the sender closes: the receiver sees the value or the end, never neither.
    handle_.leave([&](detail::State<T>& s) {
      if (!s.receiver_open) return;
      s.value.emplace(std::move(value));
      delivered = true;
    });
    if (!delivered) return fail(ErrorKind::closed, "the receiver is gone");
    return {};
  }

  /// True once the receiver is dropped (or this sender is spent).
  bool is_closed() const {
    if (!handle_) return true;
    std::lock_guard lock(handle_->mutex);
    return !handle_->receiver_open;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::State<T>> s) : handle_(std::move(s)) {}

  detail::SenderHandle<T> handle_;
};

/// The receiving half.
template <class T>
class Receiver {
 public:
  /// Waits for the value. Fails with ErrorKind::closed when the sender was dropped without
  /// sending (or the value was already received).
  Task<Result<T>> recv() {
    if (!handle_) co_return closed();
    auto s = handle_.shared();
    for (;;) {
      auto seen = s->notifier->epoch();
      {
        std::lock_guard lock(s->mutex);
        if (s->value) {
          T v = std::move(*s->value);
          s->value.reset();
          co_return v;
        }
        if (s->senders == 0) co_return closed();
      }
      co_await s->notifier->wait(seen);
    }
  }

  /// The value if it was sent.
  std::expected<T, TryRecvError> try_recv() {
    if (!handle_) return std::unexpected(TryRecvError::closed);
    auto& s = *handle_;
    std::lock_guard lock(s.mutex);
    if (s.value) {
      T v = std::move(*s.value);
      s.value.reset();
      return v;
    }
    return std::unexpected(s.senders != 0 ? TryRecvError::empty : TryRecvError::closed);
  }

  /// Refuses the value from now on: the sender's send() fails.
  void close() {
    if (!handle_) return;
    std::lock_guard lock(handle_->mutex);
    handle_->receiver_open = false;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : handle_(std::move(s)) {}

  static std::unexpected<Error> closed() {
    return fail(ErrorKind::closed, "the sender was dropped without sending a value");
  }

  detail::ReceiverHandle<T> handle_;
};

/// A new one-value channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace olva::base::async::oneshot
