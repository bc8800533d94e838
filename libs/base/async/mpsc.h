#pragma once
// Many-producer, single-consumer queues, bounded or unbounded.
//
//   auto [tx, rx] = mpsc::channel<Line>(64);      // send() waits while 64 are queued
//   auto [tx, rx] = mpsc::unbounded_channel<Line>();
//   co_await tx.send(line);                       // from a task
//   tx.try_send(std::move(line));                 // from any thread, never waits
//   while (auto line = co_await rx.recv()) ...    // nullopt once every sender is gone and all is read
//
// Senders are copyable; the channel closes for the receiver when the last copy is dropped. Dropping
// (or close()-ing) the receiver makes every later send fail with ErrorKind::closed. A moved-from
// handle is inactive: a sender's sends fail, a receiver receives nothing.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/channel_handle.h"
#include "base/async/notifier.h"
#include "base/async/runtime.h"
#include "base/result.h"

namespace olva::base::async::mpsc {

/// Why try_recv gave nothing.
enum class TryRecvError { empty, closed };
/// Why try_send refused the value (the caller keeps it).
enum class TrySendError { full, closed };

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct State {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  std::size_t receivers = 0;  // the one receiver, until it is dropped
  bool receiver_open = true;  // false once the receiver is dropped or closed
  std::shared_ptr<async::detail::Notifier> notifier = async::detail::Notifier::make();

  bool has_room() const { return capacity == 0 || queue.size() < capacity; }

  /// The receiver is gone: later sends fail, and what was queued is handed back to be dropped.
  std::deque<T> close_receiving() {
    receiver_open = false;
    return std::exchange(queue, {});
  }
};

template <class T>
using SenderHandle = async::detail::CountedHandle<State<T>, &State<T>::senders, async::detail::OnClose::wake>;
template <class T>
using ReceiverHandle = async::detail::SoleHandle<State<T>, &State<T>::receivers, async::detail::OnClose::wake,
                                                    async::detail::MovedFrom::empty, &State<T>::close_receiving>;

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

inline Error closed_error() { return Error(ErrorKind::closed, "the receiving side of the channel is closed"); }
}  // namespace detail

/// The sending half; copy it for each producer.
template <class T>
class Sender {
 public:
  /// Queues `value`, waiting for room on a bounded channel. Fails with ErrorKind::closed when the
  /// receiver is gone (the value is dropped).
  Task<Result<void>> send(T value) {
    if (!handle_.active()) co_return std::unexpected(detail::closed_error());
    auto s = handle_.shared();
    for (;;) {
      auto seen = s->notifier->epoch();
      {
        std::unique_lock lock(s->mutex);
        if (!s->receiver_open) co_return std::unexpected(detail::closed_error());
        if (s->has_room()) {
          s->queue.push_back(std::move(value));
          lock.unlock();
          s->notifier->notify_all();
          co_return Result<void>{};
        }
      }
      co_await s->notifier->wait(seen);
    }
  }

  /// Queues `value` now or refuses it; `value` is moved from only on success. Never waits, so it
  /// serves code outside tasks; on an unbounded channel it fails only when closed.
  std::expected<void, TrySendError> try_send(T&& value) {
    if (!handle_.active()) return std::unexpected(TrySendError::closed);
    {
      std::lock_guard lock(handle_->mutex);
      if (!handle_->receiver_open) return std::unexpected(TrySendError::closed);
      if (!handle_->has_room()) return std::unexpected(TrySendError::full);
      handle_->queue.push_back(std::move(value));
    }
    handle_->notifier->notify_all();
    return {};
  }
  std::expected<void, TrySendError> try_send(const T& value) {
    T copy = value;
    return try_send(std::move(copy));
  }

  /// True once the receiver is dropped or closed.
  bool is_closed() const {
    if (!handle_.active()) return true;
    std::lock_guard lock(handle_->mutex);
    return !handle_->receiver_open;
  }

  /// Completes when the receiver is dropped or closed (for producers that should stop then).
  Task<void> closed() {
    if (!handle_.active()) co_return;
    auto s = handle_.shared();
    for (;;) {
      auto seen = s->notifier->epoch();
      {
        std::lock_guard lock(s->mutex);
        if (!s->receiver_open) co_return;
      }
      co_await s->notifier->wait(seen);
    }
  }

  /// True when both senders feed the same channel.
  bool same_channel(const Sender& other) const { return handle_.shared() == other.handle_.shared(); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> detail::make_channel<T>(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::State<T>> s) : handle_(std::move(s)) {}

  detail::SenderHandle<T> handle_;
};

/// The receiving half; one consumer task at a time.
template <class T>
class Receiver {
 public:
  /// The next value, waiting for one; nullopt once every sender is dropped and the queue is empty
  /// (or after close() once what was queued is read).
  Task<std::optional<T>> recv() {
    if (!handle_.active()) co_return std::nullopt;
    auto s = handle_.shared();
    for (;;) {
      auto seen = s->notifier->epoch();
      {
        std::unique_lock lock(s->mutex);
        if (!s->queue.empty()) {
          std::optional<T> value(std::move(s->queue.front()));
          s->queue.pop_front();
          bool was_full = s->capacity != 0 && s->queue.size() + 1 == s->capacity;
          lock.unlock();
          if (was_full) s->notifier->notify_all();  // a waiting sender has room now
          co_return value;
        }
        if (s->senders == 0 || !s->receiver_open) co_return std::nullopt;
      }
      co_await s->notifier->wait(seen);
    }
  }

  /// The next value if one is queued now.
  std::expected<T, TryRecvError> try_recv() {
    if (!handle_.active()) return std::unexpected(TryRecvError::closed);
    auto& s = *handle_;
    bool was_full;
    std::optional<T> value;
    {
      std::lock_guard lock(s.mutex);
      if (s.queue.empty())
        return std::unexpected(s.senders == 0 || !s.receiver_open ? TryRecvError::closed : TryRecvError::empty);
      value.emplace(std::move(s.queue.front()));
      s.queue.pop_front();
      was_full = s.capacity != 0 && s.queue.size() + 1 == s.capacity;
    }
    if (was_full) s.notifier->notify_all();
    return std::move(*value);
  }

  /// Refuses further sends; values already queued can still be received.
  void close() {
    if (!handle_.active()) return;
    {
      std::lock_guard lock(handle_->mutex);
      handle_->receiver_open = false;
    }
    handle_->notifier->notify_all();
  }

  /// Values waiting in the queue now.
  std::size_t size() const {
    if (!handle_.active()) return 0;
    std::lock_guard lock(handle_->mutex);
    return handle_->queue.size();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> detail::make_channel<T>(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : handle_(std::move(s)) {}

  detail::ReceiverHandle<T> handle_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> detail::make_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::State<T>>();
  s->capacity = capacity;
  return {Sender<T>(s), Receiver<T>(s)};
}

/// A channel holding at most `capacity` values (at least 1); send() waits while it is full.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  return detail::make_channel<T>(capacity == 0 ? 1 : capacity);
}

/// A channel without a bound: send() and try_send() never wait or refuse for room.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return detail::make_channel<T>(0);
}

}  // namespace olva::base::async::mpsc
