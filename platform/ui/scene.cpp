#include "ui/scene.h"

#include <algorithm>
#include <cmath>

namespace olva::ui {

std::vector<const Primitive*> Scene::ordered() const {
  std::vector<const Primitive*> out;
  out.reserve(primitives_.size());
  for (const Primitive& p : primitives_) out.push_back(&p);
  std::stable_sort(out.begin(), out.end(), [](const Primitive* a, const Primitive* b) {
    return a->layer != b->layer ? a->layer < b->layer : a->order < b->order;
  });
  return out;
}

void PathBuilder::cover(Point p) {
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
  cover(c1), cover(c2), cover(to);
  return *this;
}

PathBuilder& PathBuilder::arc(Point center, float radius, float start, float end, bool counter_clockwise) {
  PathStep s{PathStep::Kind::arc, center, {radius, 0}, {}};
  s.start_angle = start;
  s.end_angle = end;
  s.negative = counter_clockwise;
  shape_.steps.push_back(s);
  cover({center.x - radius, center.y - radius});
  cover({center.x + radius, center.y + radius});
  return *this;
}

PathBuilder& PathBuilder::close() {
  shape_.steps.push_back({PathStep::Kind::close, {}, {}, {}});
  return *this;
}

PathShape PathBuilder::fill(Fill f) && {
  shape_.fill = std::move(f);
  shape_.bounds = {lo_, {hi_.x - lo_.x, hi_.y - lo_.y}};
  return std::move(shape_);
}

PathShape PathBuilder::stroke(Color color, float width) && {
  shape_.stroke = color;
  shape_.stroke_width = width;
  shape_.bounds = {{lo_.x - width / 2, lo_.y - width / 2}, {hi_.x - lo_.x + width, hi_.y - lo_.y + width}};
  return std::move(shape_);
}

PathShape annular_sector(Point center, float inner_radius, float outer_radius, float start, float end, Fill fill) {
  PathBuilder b;
  b.move_to({center.x + outer_radius * std::cos(start), center.y + outer_radius * std::sin(start)});
  b.arc(center, outer_radius, start, end);
  b.line_to({center.x + inner_radius * std::cos(end), center.y + inner_radius * std::sin(end)});
  b.arc(center, inner_radius, end, start, true);
  b.close();
  return std::move(b).fill(std::move(fill));
}

}  // namespace olva::ui
