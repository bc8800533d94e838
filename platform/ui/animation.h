#pragma once
// Keyed animations: an element's paint style moved along a curve over time. The state lives with
// the element's id path, so the animation goes on across frames; the window draws again each
// frame interval while one runs (on the UI clock, so tests step through it).
//
//   div().id("spinner").animate({.duration = 1s, .repeat = true},
//                                [](Style& s, float t) { s.opacity = 0.3f + 0.7f * t; })
#include <cstdint>
#include <functional>

#include "ui/clock.h"

namespace olva::ui {

struct Style;

/// Curves from 0 to 1 over 0..1.
float linear(float t);
float ease_in_out(float t);
float ease_out_quint(float t);
/// There and back: 0 at both ends, 1 in the middle (a pulse).
float pulsating_between(float t);

struct Animation {
  Duration duration = std::chrono::milliseconds(200);
  bool repeat = false;
  float (*easing)(float) = linear;
  /// A change of this counter starts the animation again (a replay), the element kept.
  std::uint64_t replay = 0;
};

/// How often a window with a running animation draws.
inline constexpr Duration kAnimationFrame = std::chrono::microseconds(16'667);

/// The progress of an animation started at `start`, eased; `done` once a one-shot has ended.
struct AnimationProgress {
  float value = 0;
  bool done = false;
};
AnimationProgress animation_progress(const Animation& a, Instant start, Instant now);

/// An element's animation: its curve and what it does to the element's paint style.
struct ElementAnimation {
  Animation animation;
  std::function<void(Style&, float)> apply;
};

/// Kept by id path across frames.
struct AnimationState {
  bool started = false;
  Instant start{};
  std::uint64_t replay = 0;
};

}  // namespace olva::ui
