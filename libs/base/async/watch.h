#pragma once
// A channel that holds only the latest value: receivers read it whenever they like and can wait
// for it to change. A slow receiver skips intermediate values and sees the newest.
//
//   auto [tx, rx] = watch::channel<State>(State{});
//   tx.send(next);                           // any thread; always stored
//   while (co_await rx.changed()) {          // ErrorKind::closed once the sender is gone
//     State now = *rx.borrow_and_update();
//   }
//
// A Ref from borrow() holds a read lock: copy what you need and drop it; never keep one across a
// co_await or while sending on the same channel.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/async/channel_handle.h"
#include "base/async/notifier.h"
#include "base/async/runtime.h"
#include "base/result.h"

namespace olva::base::async::watch {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct State {
  explicit State(T initial) : value(std::move(initial)) {}
  mutable std::shared_mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 0;  // the one sender, until it is dropped
  std::size_t receivers = 0;
  std::shared_ptr<async::detail::Notifier> notifier = async::detail::Notifier::make();
};

// A moved-from handle keeps the state, so that it still reads the value.
template <class T>
using SenderHandle = async::detail::SoleHandle<State<T>, &State<T>::senders, async::detail::OnClose::wake,
                                                  async::detail::MovedFrom::keeps_state>;
template <class T>
using ReceiverHandle = async::detail::CountedHandle<State<T>, &State<T>::receivers, async::detail::OnClose::silent,
                                                    async::detail::MovedFrom::keeps_state>;
}  // namespace detail

/// Read access to the current value, holding the channel's read lock while it lives.
template <class T>
class Ref {
 public:
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  friend class Sender<T>;
  friend class Receiver<T>;
  Ref(std::shared_lock<std::shared_mutex> lock, const T* value) : lock_(std::move(lock)), value_(value) {}
  std::shared_lock<std::shared_mutex> lock_;
  const T* value_;
};

/// The one sending half (move-only); dropping it closes the channel. A moved-from Sender still
/// reads the value and subscribes, but sends nothing and closes nothing.
template <class T>
class Sender {
 public:
  /// Replaces the value and wakes every receiver waiting in changed(). Stored even when no
  /// receiver exists, so later subscribers read it.
  void send(T value) {
    send_modify([&](T& v) { v = std::move(value); });
  }

  /// Edits the value in place under the write lock, then notifies.
  template <class F>
  void send_modify(F&& edit) {
    if (!handle_) return;  // moved from
    {
      std::unique_lock lock(handle_->mutex);
      edit(handle_->value);
      ++handle_->version;
    }
    handle_->notifier->notify_all();
  }

  /// As send_modify, but `edit` returns whether it changed anything; receivers are told only then.
  template <class F>
  bool send_if_modified(F&& edit) {
    if (!handle_) return false;  // moved from
    {
      std::unique_lock lock(handle_->mutex);
      if (!edit(handle_->value)) return false;
      ++handle_->version;
    }
    handle_->notifier->notify_all();
    return true;
  }

  Ref<T> borrow() const { return Ref<T>(std::shared_lock(handle_->mutex), &handle_->value); }

  /// A new receiver; the current value counts as seen.
  Receiver<T> subscribe() const { return Receiver<T>(handle_.shared()); }

  std::size_t receiver_count() const {
    std::shared_lock lock(handle_->mutex);
    return handle_->receivers;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  explicit Sender(std::shared_ptr<detail::State<T>> s) : handle_(std::move(s)) {}

  detail::SenderHandle<T> handle_;
};

/// A reader of the latest value; copies remember what they have seen independently. The value
/// stays readable after the sender is gone. A moved-from Receiver still reads the value but no
/// longer counts as a receiver, and its changed() fails with ErrorKind::closed.
template <class T>
class Receiver {
 public:
  /// The current value, without marking it seen.
  Ref<T> borrow() const { return Ref<T>(std::shared_lock(handle_->mutex), &handle_->value); }

  /// The current value, marking it seen.
  Ref<T> borrow_and_update() {
    std::shared_lock lock(handle_->mutex);
    seen_ = handle_->version;
    return Ref<T>(std::move(lock), &handle_->value);
  }

  /// True when a value newer than the last seen one is there (never for a moved-from one).
  bool has_changed() const {
    if (!handle_) return false;
    std::shared_lock lock(handle_->mutex);
    return handle_->version != seen_;
  }

  /// Waits for a value newer than the last seen one and marks it seen (read it with borrow()).
  /// An unseen value is reported even after the sender is gone; then it fails with
  /// ErrorKind::closed.
  Task<Result<void>> changed() {
    if (!handle_) co_return fail(ErrorKind::closed, "this receiver was moved from");
    auto s = handle_.shared();
    for (;;) {
      auto seen = s->notifier->epoch();
      {
        std::shared_lock lock(s->mutex);
        if (s->version != seen_) {
          seen_ = s->version;
          co_return Result<void>{};
        }
        if (s->senders == 0) co_return fail(ErrorKind::closed, "the value's sender is gone");
      }
      co_await s->notifier->wait(seen);
    }
  }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  explicit Receiver(std::shared_ptr<detail::State<T>> s)
      : handle_(std::move(s), [this](detail::State<T>& state) { seen_ = state.version; }) {}

  std::uint64_t seen_ = 0;  // before the handle, which sets it as it joins
  detail::ReceiverHandle<T> handle_;
};

/// A channel starting with `initial` (seen by the first receiver).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto s = std::make_shared<detail::State<T>>(std::move(initial));
  Receiver<T> rx(s);
  return {Sender<T>(std::move(s)), std::move(rx)};
}

}  // namespace olva::base::async::watch
