#pragma once
// The handle logic every channel side shares (mpsc, oneshot, broadcast, watch): handles counted on
// one shared state, the side closed when its last handle goes, and moves that leave a safe,
// inactive handle behind.

#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace olva::base::async::detail {

/// What a moved-from handle keeps: nothing (its calls find no channel), or the state, so that it
/// still reads the channel (a watch's value) while it counts for nothing.
enum class MovedFrom { empty, keeps_state };

/// Whether the closing of a side wakes the channel's waiters. A side the other one waits for (its
/// senders, an mpsc receiver) wakes them; the others close silently, as their handles often end
/// while the frame of a task waiting on the same channel is being destroyed, and a wake-up then
/// would resume that frame.
enum class OnClose { wake, silent };

/// One handle of a channel side on the channel's shared state, counted in the state's member
/// `Count` under `State::mutex`:
/// - a copy is one more handle of the side (a side that has only one holds a SoleHandle, below);
/// - a move hands the place over: the moved-from handle is inactive, counts for nothing and closes
///   nothing;
/// - when the count falls to zero (a drop, an assignment over it, or leave()), the state's member
///   function `Close` runs under the lock, if the side has one, and with OnClose::wake every waiter
///   of the channel is woken (`State::notifier`). What `Close` returns (values nobody will read) is
///   destroyed after the lock is released.
template <class State, std::size_t State::*Count, OnClose Wake, MovedFrom Moved = MovedFrom::empty,
          auto Close = nullptr>
class CountedHandle {
 public:
  /// A new handle of the side on `state`; inactive when `state` is null. `on_join` runs on the
  /// state under the same lock as the count goes up (a receiver takes its starting place in the
  /// same step as it starts to count).
  template <class OnJoin = void (*)(State&)>
  explicit CountedHandle(std::shared_ptr<State> state, OnJoin&& on_join = [](State&) {})
      : state_(std::move(state)), active_(state_ != nullptr) {
    if (!active_) return;
    std::unique_lock lock(state_->mutex);
    ++((*state_).*Count);
    on_join(*state_);
  }

  CountedHandle(const CountedHandle& other) : state_(other.state_), active_(other.active_) { join(); }
  CountedHandle(CountedHandle&& other) noexcept : state_(take_state(other)), active_(std::exchange(other.active_, false)) {}
  CountedHandle& operator=(const CountedHandle& other) {
    if (this != &other) {
      leave();
      state_ = other.state_;
      active_ = other.active_;
      join();
    }
    return *this;
  }
  CountedHandle& operator=(CountedHandle&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = take_state(other);
      active_ = std::exchange(other.active_, false);
    }
    return *this;
  }
  ~CountedHandle() { leave(); }

  /// False once moved from or left (or when made on no state).
  bool active() const { return active_; }
  explicit operator bool() const { return active_; }

  /// The shared state: null for an inactive handle unless the side keeps it when moved from.
  State* operator->() const { return state_.get(); }
  State& operator*() const { return *state_; }
  /// For a task that must keep the state alive across its waits, whatever becomes of the handle.
  const std::shared_ptr<State>& shared() const { return state_; }

  /// Stops counting now, as dropping the handle would. `also` runs on the state under the same
  /// lock, before the count goes down (a one-value sender delivers in the same step as it closes).
  template <class Also = void (*)(State&)>
  void leave(Also&& also = [](State&) {}) {
    if (!std::exchange(active_, false)) return;
    if (count_down(also) && Wake == OnClose::wake) state_->notifier->notify_all();
    if constexpr (Moved == MovedFrom::empty) state_.reset();
  }

 private:
  /// Whether this was the side's last handle (then the side is closed).
  template <class Also>
  bool count_down(Also& also) {
    std::unique_lock lock(state_->mutex);
    also(*state_);
    if (--((*state_).*Count) != 0) return false;
    if constexpr (!std::is_null_pointer_v<decltype(Close)>) {
      [[maybe_unused]] auto dropped = ((*state_).*Close)();
      lock.unlock();  // `dropped` goes after the lock
    }
    return true;
  }

  static std::shared_ptr<State> take_state(CountedHandle& other) {
    if constexpr (Moved == MovedFrom::empty) return std::move(other.state_);
    else return other.state_;
  }

  void join() {
    if (!active_) return;
    std::unique_lock lock(state_->mutex);
    ++((*state_).*Count);
  }

  std::shared_ptr<State> state_;
  bool active_ = false;
};

/// The handle of a side that has one handle only (a oneshot's either side, an mpsc receiver, a watch
/// sender): it moves and never copies, so the channel half that holds it does too.
template <class State, std::size_t State::*Count, OnClose Wake, MovedFrom Moved = MovedFrom::empty,
          auto Close = nullptr>
class SoleHandle : public CountedHandle<State, Count, Wake, Moved, Close> {
 public:
  using CountedHandle<State, Count, Wake, Moved, Close>::CountedHandle;
  SoleHandle(SoleHandle&&) noexcept = default;
  SoleHandle& operator=(SoleHandle&&) noexcept = default;
};

}  // namespace olva::base::async::detail
