/*
 * Keeps the newest frame timings in a ring that grows to its capacity and then overwrites its
 * oldest entry. Readers poll with a running total as their cursor, so each poll copies out only
 * what was appended since. One lock guards ring, head and total together, which keeps them
 * consistent.
 */
#include "ui/frame_recorder.h"

#include <mutex>

namespace olva::ui {

FrameRecorder& FrameRecorder::process() {
  static FrameRecorder recorder;
  return recorder;
}

void FrameRecorder::record(const FrameTiming& timing) {
  // Checked before locking, so a switched-off recorder costs one atomic load.
  if (!enabled()) return;
  std::lock_guard lock(lock_);
  if (ring_.size() < capacity_) {
    ring_.push_back(timing);
  } else {
    ring_[head_] = timing;
    head_ = (head_ + 1) % capacity_;
  }
  ++total_;
}

void FrameRecorder::clear() {
  std::lock_guard lock(lock_);
  ring_.clear();
  ring_.shrink_to_fit();
  head_ = 0;
  total_ = 0;
}

std::uint64_t FrameRecorder::total() const {
  std::lock_guard lock(lock_);
  return total_;
}

std::pair<std::vector<FrameTiming>, std::uint64_t> FrameRecorder::since(std::uint64_t cursor) const {
  std::lock_guard lock(lock_);
  std::vector<FrameTiming> out;
  std::uint64_t oldest = total_ - ring_.size();  // the index of the oldest record still held
  // With capacity 4 and 10 records, the ring holds indices 6 to 9: cursor 3 is raised to 6, found
  // at slot head_ = 2.
  std::uint64_t from = cursor < oldest ? oldest : cursor;
  // Also catches an empty ring, before the modulo by its size below.
  if (from >= total_) return {std::move(out), total_};
  out.reserve(static_cast<std::size_t>(total_ - from));
  std::size_t start = ring_.size() < capacity_ ? 0 : head_;  // where the oldest sits
  for (std::uint64_t i = from; i < total_; ++i) {
    out.push_back(ring_[(start + static_cast<std::size_t>(i - oldest)) % ring_.size()]);
  }
  return {std::move(out), total_};
}

}  // namespace olva::ui
