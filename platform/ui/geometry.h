/*
 * Plain value types for layout and hit testing, with bounds stored as an origin and a size.
 */
#pragma once
// Points, sizes and rectangles in logical pixels.
#include <cmath>

namespace olva::ui {

struct Point {
  float x = 0;
  float y = 0;
  friend bool operator==(Point, Point) = default;
};

struct Size {
  float width = 0;
  float height = 0;
  friend bool operator==(Size, Size) = default;
};

struct Bounds {
  Point origin;
  Size size;
  friend bool operator==(Bounds, Bounds) = default;
  Point center() const { return {origin.x + size.width / 2, origin.y + size.height / 2}; }
  // The right and bottom edges are outside: bounds from 0 with width 10 hold 0 but not 10, so
  // adjoining bounds never share a point.
  bool contains(Point p) const {
    return p.x >= origin.x && p.y >= origin.y && p.x < origin.x + size.width && p.y < origin.y + size.height;
  }
  /// Finite, with a positive size.
  bool valid() const {
    return std::isfinite(origin.x) && std::isfinite(origin.y) && std::isfinite(size.width) &&
           std::isfinite(size.height) && size.width > 0 && size.height > 0;
  }
};

/// `size` centred on `area`.
inline Bounds centered_in(Bounds area, Size size) {
  // A size larger than the area overhangs equally: 140 in a 100-wide area at 0 starts at -20.
  return {{area.origin.x + (area.size.width - size.width) / 2, area.origin.y + (area.size.height - size.height) / 2},
          size};
}

}  // namespace olva::ui
