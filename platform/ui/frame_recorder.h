#pragma once
// Per-frame draw timings of every window, for the frame-timing overlay. Recording is off until
// switched on; then the newest 262,144 records are kept in a ring, with a running total of all
// ever appended, both under one spin lock.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ui/clock.h"
#include "ui/window_options.h"

namespace olva::ui {

/// One drawn frame.
struct FrameTiming {
  std::optional<Instant> requested_at;  // when the window was last asked to redraw; none if unknown
  WindowId window_id = 0;
  Instant draw_started_at;
  Instant draw_finished_at;
};

class FrameRecorder {
 public:
  static constexpr std::size_t kCapacity = 262144;

  /// The process's recorder, which windows record into.
  static FrameRecorder& process();

  explicit FrameRecorder(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  void set_enabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

  /// Appends a record while recording is on (the oldest leaves a full ring).
  void record(const FrameTiming& timing);
  /// Empties the ring and sets the total back to zero.
  void clear();
  std::uint64_t total() const;

  /// The records appended after the first `cursor` that are still in the ring, oldest first, and
  /// the total now (the next cursor).
  std::pair<std::vector<FrameTiming>, std::uint64_t> since(std::uint64_t cursor) const;

 private:
  class SpinLock {
   public:
    void lock() const {
      while (flag_.test_and_set(std::memory_order_acquire)) flag_.wait(true, std::memory_order_relaxed);
    }
    void unlock() const {
      flag_.clear(std::memory_order_release);
      flag_.notify_one();
    }

   private:
    mutable std::atomic_flag flag_;
  };

  std::size_t capacity_;
  std::atomic<bool> enabled_{false};
  SpinLock lock_;
  std::vector<FrameTiming> ring_;
  std::size_t head_ = 0;  // where the next record goes once the ring is full
  std::uint64_t total_ = 0;
};

}  // namespace olva::ui
