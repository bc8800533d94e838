#pragma once
// The UI's notion of now. Timers and frame timings read it through this interface, so the test
// application can step time to exact instants.
#include <chrono>
#include <mutex>

namespace olva::ui {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

/// Where the UI reads the time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

/// The monotonic clock of the machine.
class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
};

/// A clock that moves only when told; the test application steps it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = Instant{} + std::chrono::hours(1)) : now_(start) {}
  Instant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  /// Moves to `t`; a time in the past is ignored (the clock never goes back).
  void set(Instant t) {
    std::lock_guard lock(mutex_);
    if (t > now_) now_ = t;
  }

 private:
  mutable std::mutex mutex_;
  Instant now_;
};

}  // namespace olva::ui
