/*
 * Puts a frame's primitives in paint order, prints them as text and builds the paths they may
 * hold. The text form walks the same ordered() list as the rasteriser, so a snapshot shows the
 * order in which things are painted. PathBuilder appends steps to one shape and widens a bounding
 * box as it goes; fill or stroke then sets the paint and the bounds and moves the shape out. The
 * ring slice is made with that same builder.
 */
#include "ui/scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace olva::ui {

// Sorts pointers rather than copies of the primitives. They point into primitives_, so a later
// push or clear can leave them dangling.
std::vector<const Primitive*> Scene::ordered() const {
  std::vector<const Primitive*> out;
  out.reserve(primitives_.size());
  for (const Primitive& p : primitives_) out.push_back(&p);
  std::stable_sort(out.begin(), out.end(), [](const Primitive* a, const Primitive* b) {
    return a->layer != b->layer ? a->layer < b->layer : a->order < b->order;
  });
  return out;
}

namespace {

// Rounds to two decimals and drops trailing zeros, so 1.3333 prints as 1.33 and 2 as 2. %g keeps
// six significant digits, which turns 12345.67 into 12345.7.
std::string num(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", std::round(v * 100) / 100);
  return buf;
}
std::string rect(Bounds b) {
  return num(b.origin.x) + "," + num(b.origin.y) + " " + num(b.size.width) + "x" + num(b.size.height);
}
std::string color(Color c) {
  // Clamping keeps each channel to two hex digits, so opaque red is #ff0000ff and the text fits
  // the buffer.
  auto ch = [](float v) { return static_cast<unsigned>(std::lround(std::clamp(v, 0.f, 1.f) * 255)); };
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x%02x", ch(c.r), ch(c.g), ch(c.b), ch(c.a));
  return buf;
}
std::string fill(const Fill& f) {
  if (!f.is_gradient()) return color(f.color);
  std::string out = "gradient " + num(f.angle) + "deg";
  for (const ColorStop& s : f.gradient) out += " " + color(s.color) + "@" + num(s.at);
  return out;
}
std::string corners(Corners r) {
  if (!r.any()) return "";
  return " radii " + num(r.top_left) + "," + num(r.top_right) + "," + num(r.bottom_right) + "," + num(r.bottom_left);
}

}  // namespace

// Optional parts are printed only when they matter, such as a visible background, a rotation or an
// opacity below 1. The layer, bounds or origin, and mask are always there.
std::string Scene::describe() const {
  std::string out;
  for (const Primitive* p : ordered()) {
    std::string line = "L" + std::to_string(p->layer) + " ";
    std::visit(
        [&](const auto& item) {
          using T = std::decay_t<decltype(item)>;
          if constexpr (std::is_same_v<T, Quad>) {
            line += "quad " + rect(item.bounds);
            if (item.background.visible()) line += " bg " + fill(item.background);
            const Edges<float>& e = item.border;
            if (e.top > 0 || e.right > 0 || e.bottom > 0 || e.left > 0)
              line += " border " + num(e.top) + "," + num(e.right) + "," + num(e.bottom) + "," + num(e.left) + " " +
                      color(item.border_color);
            line += corners(item.radii);
          } else if constexpr (std::is_same_v<T, Shadow>) {
            line += "shadow " + rect(item.bounds) + " " + color(item.color) + " blur " + num(item.blur) +
                    corners(item.radii);
          } else if constexpr (std::is_same_v<T, PathShape>) {
            line += "path " + rect(item.bounds) + " steps " + std::to_string(item.steps.size());
            if (item.fill.visible()) line += " fill " + fill(item.fill);
            if (!item.stroke.transparent()) line += " stroke " + color(item.stroke) + " " + num(item.stroke_width);
          } else if constexpr (std::is_same_v<T, TextPrimitive>) {
            line += "text \"" + (item.text ? item.text->spec().text : std::string()) + "\" at " + num(item.origin.x) +
                    "," + num(item.origin.y);
            if (item.text) {
              line += " " + num(item.text->spec().font_size) + "px " + color(item.text->spec().color) + " lines " +
                      std::to_string(item.text->lines().size());
            }
          } else if constexpr (std::is_same_v<T, ImagePrimitive>) {
            line += "image " + rect(item.bounds);
            if (item.image) line += " of " + std::to_string(item.image->width) + "x" + std::to_string(item.image->height);
            line += corners(item.radii);
          } else if constexpr (std::is_same_v<T, SvgPrimitive>) {
            line += "svg " + rect(item.bounds) + " " + color(item.color);
            if (item.rotation != 0) line += " rotated " + num(item.rotation);
          }
        },
        p->item);
    if (p->opacity < 1) line += " opacity " + num(p->opacity);
    line += " mask " + rect(p->mask);
    out += line + "\n";
  }
  return out;
}

void PathBuilder::cover(Point p) {
  // The first point sets both corners of the box. Starting from the default corners instead could
  // stretch it to a point the path never reaches.
  if (!any_) {
    lo_ = hi_ = p;
    any_ = true;
    return;
  }
  lo_ = {std::min(lo_.x, p.x), std::min(lo_.y, p.y)};
  hi_ = {std::max(hi_.x, p.x), std::max(hi_.y, p.y)};
}

PathBuilder& PathBuilder::move_to(Point p) {
  shape_.steps.push_back({PathStep::Kind::move, p, {}, {}});
  cover(p);
  return *this;
}

PathBuilder& PathBuilder::line_to(Point p) {
  shape_.steps.push_back({PathStep::Kind::line, p, {}, {}});
  cover(p);
  return *this;
}

PathBuilder& PathBuilder::curve_to(Point c1, Point c2, Point to) {
  shape_.steps.push_back({PathStep::Kind::curve, c1, c2, to});
  // A curve stays within the hull of its end and control points, so covering them is enough,
  // though the box can be larger than the curve. The start point was covered by the step before.
  cover(c1), cover(c2), cover(to);
  return *this;
}

PathBuilder& PathBuilder::arc(Point center, float radius, float start, float end, bool counter_clockwise) {
  PathStep s{PathStep::Kind::arc, center, {radius, 0}, {}};
  s.start_angle = start;
  s.end_angle = end;
  s.negative = counter_clockwise;
  shape_.steps.push_back(s);
  // The whole circle is covered even for a short arc: radius 10 around (50, 50) covers 40 to 60 on
  // both axes.
  cover({center.x - radius, center.y - radius});
  cover({center.x + radius, center.y + radius});
  return *this;
}

PathBuilder& PathBuilder::close() {
  shape_.steps.push_back({PathStep::Kind::close, {}, {}, {}});
  return *this;
}

PathShape PathBuilder::fill(Fill f) {
  shape_.fill = std::move(f);
  // The rasteriser also lays a gradient fill across these bounds.
  shape_.bounds = {lo_, {hi_.x - lo_.x, hi_.y - lo_.y}};
  return std::move(shape_);
}

PathShape PathBuilder::stroke(Color color, float width) {
  shape_.stroke = color;
  shape_.stroke_width = width;
  // Half the line falls outside the path on each side. Points from 10 to 30 with width 4 cover 8
  // to 32, a size of 24.
  shape_.bounds = {{lo_.x - width / 2, lo_.y - width / 2}, {hi_.x - lo_.x + width, hi_.y - lo_.y + width}};
  return std::move(shape_);
}

PathShape annular_sector(Point center, float inner_radius, float outer_radius, float start, float end, Fill fill) {
  PathBuilder b;
  b.move_to({center.x + outer_radius * std::cos(start), center.y + outer_radius * std::sin(start)});
  b.arc(center, outer_radius, start, end);
  b.line_to({center.x + inner_radius * std::cos(end), center.y + inner_radius * std::sin(end)});
  // The inner arc runs back from `end` to `start`, counter-clockwise, so the outline encloses only
  // the slice. Closing the path draws the second straight side.
  b.arc(center, inner_radius, end, start, true);
  b.close();
  return b.fill(std::move(fill));
}

}  // namespace olva::ui
