#pragma once
// A drawn frame: the element tree laid out (each element's bounds in window coordinates), painted
// into a display list, and the hitboxes the pointer is tested against. `draw_frame` makes one
// from a view's element tree; the window keeps the last.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "ui/element.h"
#include "ui/scene.h"

namespace olva::ui {

/// Element state kept across frames by id path; a path not drawn in a frame loses its state.
class ElementStates {
 public:
  /// The state of type T at `path`, made with its default value the first time.
  template <class T>
  T& get(const std::string& path) {
    auto& e = entries_[path];
    e.seen = true;
    if (!e.value || e.type != std::type_index(typeid(T))) {
      e.value = std::make_shared<T>();
      e.type = typeid(T);
    }
    return *static_cast<T*>(e.value.get());
  }
  bool has(const std::string& path) const { return entries_.contains(path); }
  void begin_frame() {
    for (auto& [path, e] : entries_) e.seen = false;
  }
  void end_frame() { std::erase_if(entries_, [](const auto& kv) { return !kv.second.seen; }); }

 private:
  struct Entry {
    std::shared_ptr<void> value;
    std::type_index type = typeid(void);
    bool seen = false;
  };
  std::unordered_map<std::string, Entry> entries_;
};

/// Where the pointer can meet an element.
struct Hitbox {
  std::string id_path;
  Bounds bounds;  // already clipped by the element's content mask
  std::optional<CursorStyle> cursor;
  bool occlude = false;
  int layer = 0;
  std::uint32_t order = 0;
  std::shared_ptr<const ElementListeners> listeners;
  std::int32_t key_node = -1;  // the element's node in Frame::key_nodes
};

/// An element that listens for something, in the tree that keys, actions and focus go through.
struct KeyNode {
  std::int32_t parent = -1;
  std::string id_path;
  Bounds bounds;
  std::shared_ptr<const ElementListeners> listeners;
};

/// An element assistive technology is told of, with where it is.
struct AccessibleElement {
  std::string id_path;
  AccessibilityNode node;
  Bounds bounds;
  std::int32_t parent = -1;  // the nearest accessible ancestor, in Frame::accessibility
};

/// One element after layout.
struct LaidOutElement {
  std::string id_path;  // empty for an element without an id
  std::string id;
  ElementKind kind = ElementKind::div;
  Bounds bounds;  // window coordinates
  Bounds mask;
  int layer = 0;
  std::shared_ptr<const ShapedText> text;  // text elements: as painted
  Point text_origin;
};

/// What custom elements paint with.
class PaintContext {
 public:
  PaintContext(Scene& scene, ElementStates& states, TextSystem& text, float rem)
      : scene_(scene), states_(states), text_(text), rem_(rem) {}
  void quad(Quad q) { push(std::move(q)); }
  void shadow(Shadow s) { push(std::move(s)); }
  void path(PathShape p) { push(std::move(p)); }
  void text(std::shared_ptr<const ShapedText> t, Point origin) { push(TextPrimitive{std::move(t), origin}); }
  void image(ImagePrimitive i) { push(std::move(i)); }
  void svg(SvgPrimitive s) { push(std::move(s)); }
  /// Paints what `f` paints clipped to `bounds` as well.
  template <class F>
  void with_mask(Bounds bounds, F f) {
    Bounds saved = mask_;
    mask_ = intersect(mask_, bounds);
    f();
    mask_ = saved;
  }
  /// The state of the element being painted (keyed by its id path).
  template <class T>
  T& state() {
    return states_.get<T>(id_path_);
  }
  TextSystem& text_system() { return text_; }
  float rem() const { return rem_; }
  Bounds mask() const { return mask_; }
  float opacity() const { return opacity_; }
  int layer() const { return layer_; }
  const std::string& id_path() const { return id_path_; }
  /// What was painted changes what should be built (a row learnt its height): draw again.
  void request_redraw() { redraw_ = true; }
  static Bounds intersect(Bounds a, Bounds b);

 private:
  friend class FrameBuilder;
  template <class P>
  void push(P item) {
    scene_.push(Primitive{std::move(item), mask_, opacity_, layer_});
  }
  Scene& scene_;
  ElementStates& states_;
  TextSystem& text_;
  float rem_;
  Bounds mask_;
  float opacity_ = 1;
  int layer_ = 0;
  std::string id_path_;
  bool redraw_ = false;
};

class Frame {
 public:
  Size viewport;
  Scene scene;
  std::vector<LaidOutElement> elements;  // in tree order, overlays after the tree
  std::vector<Hitbox> hitboxes;          // in paint order
  std::vector<KeyNode> key_nodes;        // parents before children
  std::size_t measure_calls = 0;
  /// A scrolling list met a new viewport size: it shows other rows in the next frame.
  bool wants_redraw = false;
  /// An animation runs: the window draws again at this instant.
  std::optional<Instant> next_frame_at;
  std::vector<AccessibleElement> accessibility;  // parents before children

  /// The key node that tracks this focus handle, if drawn.
  std::optional<std::size_t> node_of_focus(FocusId id) const;
  /// The key nodes from the root down to `node`.
  std::vector<std::size_t> path_to(std::size_t node) const;

  /// The element with this id path ("toolbar/open"), or else the first whose own id it is.
  const LaidOutElement* find(std::string_view id) const;
  std::optional<Bounds> bounds_of(std::string_view id) const;
  /// The hitboxes under `p`, topmost first, down to the first that occludes.
  std::vector<const Hitbox*> hit_test(Point p) const;
  /// The id path of the topmost element with an id under `p`.
  std::optional<std::string> topmost(Point p) const;
  CursorStyle cursor_at(Point p) const;
};

struct DrawOptions {
  Size viewport;
  float rem = 16;
  TextSystem* text = nullptr;  // required
  ElementStates* states = nullptr;  // none: state lasts the frame
  /// Where the pointer is (hover styles), and the type of what is being dragged (drag-over styles).
  std::optional<Point> pointer;
  std::optional<std::type_index> drag_type;
  /// The UI clock's time, for animations.
  Instant now{};
};

/// Lays out and paints `root` filling the viewport.
Frame draw_frame(const Element& root, const DrawOptions& options);
/// Lays out `element` alone at the size of its content (within `available`, unbounded by
/// default), with its top-left at `origin`.
Frame draw_alone(const Element& element, Point origin, const DrawOptions& options,
                 Size available = {kUnbounded, kUnbounded});

}  // namespace olva::ui
