/*
 * Turns the time since an animation's start into an eased value and a done flag, keeping no state
 * of its own between calls.
 */
#include "ui/animation.h"

#include <algorithm>
#include <cmath>

namespace olva::ui {

float linear(float t) { return t; }

float ease_in_out(float t) { return t < 0.5f ? 2 * t * t : 1 - std::pow(-2 * t + 2, 2.f) / 2; }

float ease_out_quint(float t) { return 1 - std::pow(1 - t, 5.f); }

float pulsating_between(float t) { return t < 0.5f ? ease_in_out(t * 2) : ease_in_out((1 - t) * 2); }

AnimationProgress animation_progress(const Animation& a, Instant start, Instant now) {
  auto total = std::chrono::duration<double>(a.duration).count();
  auto elapsed = std::chrono::duration<double>(now - start).count();
  if (total <= 0) return {a.easing(1), !a.repeat};
  double t = elapsed / total;
  // Keeps the fraction of the current round: 2.5 s into a 1 s repeat gives 0.5, and a repeat is
  // never done.
  if (a.repeat) t -= std::floor(t);
  else if (t >= 1) return {a.easing(1), true};
  return {a.easing(static_cast<float>(std::clamp(t, 0.0, 1.0))), false};
}

}  // namespace olva::ui
