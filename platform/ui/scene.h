#pragma once
// The display list: what a frame paints, in order, before it is rasterised. Each primitive carries
// the content mask it is clipped to, the opacity it is drawn with and the layer it belongs to
// (0 for the tree, higher for deferred layers, painted later).
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ui/geometry.h"
#include "ui/image.h"
#include "ui/style.h"
#include "ui/text.h"

namespace olva::ui {

/// A box: background, borders per side and per-corner radii.
struct Quad {
  Bounds bounds;
  Fill background;
  Edges<float> border;
  Color border_color;
  Corners radii;
};

/// A blurred shadow of a rounded box (the box already offset and spread).
struct Shadow {
  Bounds bounds;
  Corners radii;
  Color color;
  float blur = 0;
};

/// One step of a path.
struct PathStep {
  enum class Kind : std::uint8_t { move, line, curve, arc, close } kind;
  Point a, b, c;  // move/line: a; curve: a and b control, c end; arc: a centre, b.x radius
  float start_angle = 0, end_angle = 0;  // arc, radians, clockwise from the positive x axis
  bool negative = false;                 // arc drawn counter-clockwise
};

/// A filled or stroked path, built with PathBuilder.
struct PathShape {
  std::vector<PathStep> steps;
  Fill fill;                 // invisible: not filled
  Color stroke;              // transparent: not stroked
  float stroke_width = 1;
  Bounds bounds;  // what it covers (for masks and tests)
};

class PathBuilder {
 public:
  PathBuilder& move_to(Point p);
  PathBuilder& line_to(Point p);
  PathBuilder& curve_to(Point c1, Point c2, Point to);
  /// An arc around `center`, from `start` to `end` (radians, clockwise as on screen).
  PathBuilder& arc(Point center, float radius, float start, float end, bool counter_clockwise = false);
  PathBuilder& close();
  /// The path built so far, to fill or to stroke (the builder is left empty).
  PathShape fill(Fill f);
  PathShape stroke(Color color, float width);

 private:
  void cover(Point p);
  PathShape shape_;
  bool any_ = false;
  Point lo_, hi_;
};

/// An annular sector (a ring slice): the shape of progress rings and pie menus.
PathShape annular_sector(Point center, float inner_radius, float outer_radius, float start, float end, Fill fill);

struct TextPrimitive {
  std::shared_ptr<const ShapedText> text;
  Point origin;
};

struct ImagePrimitive {
  Bounds bounds;
  std::shared_ptr<const Image> image;
  Corners radii;
};

struct SvgPrimitive {
  Bounds bounds;
  std::shared_ptr<const SvgAsset> svg;
  Color color;          // what currentColor is
  float rotation = 0;   // radians, around the centre
  float scale = 1;
};

struct Primitive {
  std::variant<Quad, Shadow, PathShape, TextPrimitive, ImagePrimitive, SvgPrimitive> item;
  Bounds mask;          // the content mask it is clipped to
  float opacity = 1;
  int layer = 0;
  std::uint32_t order = 0;  // paint order within the layer
};

class Scene {
 public:
  void push(Primitive p) {
    p.order = next_++;
    primitives_.push_back(std::move(p));
  }
  /// In paint order: by layer, then as pushed.
  std::vector<const Primitive*> ordered() const;
  const std::vector<Primitive>& primitives() const { return primitives_; }
  void clear() {
    primitives_.clear();
    next_ = 0;
  }
  /// The list as text, a primitive a line in paint order: what display-list snapshots compare.
  std::string describe() const;
  /// How many primitives hold a T.
  template <class T>
  std::size_t count() const {
    std::size_t n = 0;
    for (const Primitive& p : primitives_) n += std::holds_alternative<T>(p.item) ? 1 : 0;
    return n;
  }

 private:
  std::vector<Primitive> primitives_;
  std::uint32_t next_ = 0;
};

}  // namespace olva::ui
