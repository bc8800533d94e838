/*
 * Converts HSL colours to RGB and tells whether a background has anything to paint.
 */
#include "ui/style.h"

#include <cmath>

namespace olva::ui {

Color hsla(float h, float s, float l, float a) {
  // The CSS conversion: chroma from saturation and lightness, then the hue's sector.
  h = h - std::floor(h);
  float c = (1 - std::fabs(2 * l - 1)) * s;
  float x = c * (1 - std::fabs(std::fmod(h * 6, 2.0f) - 1));
  float m = l - c / 2;
  float r = 0, g = 0, b = 0;
  switch (static_cast<int>(h * 6)) {
    case 0: r = c, g = x; break;
    case 1: r = x, g = c; break;
    case 2: g = c, b = x; break;
    case 3: g = x, b = c; break;
    case 4: r = x, b = c; break;
    // Takes sector 5, and also 6: a tiny negative hue can round up to 1 after the wrap, where x is
    // 0 and the hue is red.
    default: r = c, b = x; break;
  }
  return {r + m, g + m, b + m, a};
}

bool Fill::visible() const {
  if (!is_gradient()) return color.a > 0;
  for (const ColorStop& s : gradient)
    if (s.color.a > 0) return true;
  return false;
}

}  // namespace olva::ui
