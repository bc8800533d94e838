/*
 * Turns a tree of elements into a Frame in passes: flattening makes nodes with inherited text
 * styles and layout entries, the layout tree computes the boxes, and painting draws the scene and
 * records elements, hitboxes, key nodes and accessibility entries. Anchored overlays are set aside
 * while flattening, queued with a position when their parent is painted, and then laid out one by
 * one. Text shaped while measuring is kept with its node for painting. The Frame queries at the
 * end read only the recorded lists.
 */
#include "ui/frame.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include "base/log/log.h"

namespace olva::ui {

// Boxes that do not meet give a zero size, not a negative one: x ranges 0 to 10 and 20 to 30 give
// a left of 20, a right of 10 and a width of max(0, -10) = 0.
Bounds PaintContext::intersect(Bounds a, Bounds b) {
  float x0 = std::max(a.origin.x, b.origin.x), y0 = std::max(a.origin.y, b.origin.y);
  float x1 = std::min(a.origin.x + a.size.width, b.origin.x + b.size.width);
  float y1 = std::min(a.origin.y + a.size.height, b.origin.y + b.size.height);
  return {{x0, y0}, {std::max(0.f, x1 - x0), std::max(0.f, y1 - y0)}};
}

namespace {

/// The text style every text starts from.
struct ResolvedText {
  Font font;
  float font_size = 16;
  float line_height = 0;
  Color color = kBlack;
  TextAlign align = TextAlign::left;
  bool nowrap = false;
  bool ellipsis = false;
  std::optional<TextDecoration> underline;
  std::optional<TextDecoration> strikethrough;
};

// Starts from the parent's values and replaces just those the element sets, so an unset field is
// inherited. Lengths are turned into pixels here, and children inherit the pixels, not the ratio.
ResolvedText inherit(const ResolvedText& parent, const TextStyle& s, float rem) {
  ResolvedText t = parent;
  if (s.font) t.font = *s.font;
  auto resolve = [&](Length l, float of) {
    switch (l.unit) {
      case Length::Unit::px: return l.value;
      case Length::Unit::rem: return l.value * rem;
      case Length::Unit::fraction: return l.value * of;  // of the font size, as em
      case Length::Unit::auto_: break;
    }
    return of;
  };
  if (s.font_size) t.font_size = resolve(*s.font_size, parent.font_size);
  // Resolved after the font size because fractions refer to the element's own size: with a parent
  // size of 16, a font size of 1.5 gives 24 and a line height of 1.5 gives 36.
  if (s.line_height) t.line_height = resolve(*s.line_height, t.font_size);
  if (s.color) t.color = *s.color;
  if (s.align) t.align = *s.align;
  if (s.white_space) t.nowrap = *s.white_space == WhiteSpace::nowrap;
  if (s.ellipsis) t.ellipsis = *s.ellipsis;
  if (s.underline) t.underline = s.underline;
  if (s.strikethrough) t.strikethrough = s.strikethrough;
  return t;
}

}  // namespace

/// Builds a frame: flattens the tree into layout nodes, lays it out, then paints.
class FrameBuilder {
 public:
  // A caller that passes no states gets a store that dies with the builder, so animations start
  // afresh in each such frame. options.text must be set, as it is dereferenced here.
  FrameBuilder(Frame& frame, const DrawOptions& options)
      : frame_(frame),
        options_(options),
        states_(options.states ? *options.states : own_states_),
        cx_(frame.scene, states_, *options.text, options.rem) {}

  // With fill the root keeps the offset its layout gives it; without it the root sits exactly at
  // origin. One rem is also the base font size.
  void draw(const Element& root, Point origin, Size available, bool fill) {
    frame_.viewport = options_.viewport;
    Bounds screen{{0, 0}, options_.viewport};
    states_.begin_frame();
    ResolvedText base;
    base.font_size = options_.rem;
    std::size_t root_index = flatten(root, "", base, 0);
    tree_.compute(nodes_[root_index].layout, available, options_.rem);
    paint(root_index, origin, screen, 1, 0, !fill);
    // Overlays, each laid out alone at its content's size and placed by its anchor.
    for (std::size_t k = 0; k < anchored_.size(); ++k) {
      // Copied, because painting an overlay can queue further overlays and so move the vector's
      // storage. The loop tests the size on each turn, so those nested ones are handled too.
      Pending a = anchored_[k];
      // Layout ids belong to one tree, so each overlay gets a fresh tree, while nodes_ goes on
      // growing and its indices stay unique.
      LayoutTree saved = std::move(tree_);
      tree_ = LayoutTree();
      std::size_t first = nodes_.size();
      std::size_t index = flatten_children_as_root(*a.element, a.id_path, a.text, first);
      tree_.compute(nodes_[index].layout, {kUnbounded, kUnbounded}, options_.rem);
      Bounds placed = place(*a.element, a.parent_origin, tree_.bounds(nodes_[index].layout).size);
      paint(index, placed.origin, screen, a.opacity, std::max(a.layer, 1 + a.element->priority), true);
      tree_ = std::move(saved);
    }
    states_.end_frame();
    options_.text->end_frame();
    if (cx_.redraw_) frame_.wants_redraw = true;
    frame_.measure_calls = tree_.measure_calls();
  }

 private:
  struct Node {
    const Element* element;
    std::string id_path;
    LayoutTree::NodeId layout;
    std::vector<std::size_t> children;
    ResolvedText text;
    int extra_layer = -1;  // a deferred element's layer
    // Wrap widths and the text shaped for each, shared with the measure function; null for
    // elements that are not text.
    std::shared_ptr<std::vector<std::pair<float, std::shared_ptr<const ShapedText>>>> shaped;
  };
  struct Pending {
    const Element* element;
    std::string id_path;
    ResolvedText text;
    Point parent_origin;
    float opacity;
    int layer;
  };

  TextSpec spec_for(const Element& e, const ResolvedText& t) const {
    TextSpec spec;
    spec.text = e.text;
    spec.runs = e.runs;
    spec.objects = e.objects;
    spec.font = t.font;
    spec.font_size = t.font_size;
    spec.line_height = t.line_height;
    spec.color = t.color;
    spec.underline = t.underline;
    spec.strikethrough = t.strikethrough;
    spec.align = t.align;
    spec.ellipsis = t.ellipsis;
    return spec;
  }

  // Adds the element and its descendants and returns the element's index in nodes_. Nodes keep
  // pointers to the elements, so the element tree must outlive the builder.
  std::size_t flatten(const Element& e, const std::string& parent_path, const ResolvedText& parent_text,
                      int layer) {
    if (e.kind == ElementKind::deferred && !e.children.empty()) {
      // A deferred element gets no node of its own: its first child takes its place in the layout
      // and carries the raised layer, 3 for priority 2.
      std::size_t i = flatten(e.children.front(), parent_path, parent_text, layer);
      nodes_[i].extra_layer = std::max(layer, 1 + e.priority);
      return i;
    }
    if (!e.element_id.empty() && !is_kebab_case(e.element_id))
      OLVA_WARN("olva_ui", "an element id is not kebab-case", {"id", e.element_id});
    Node n;
    n.element = &e;
    // An element without an id shares its parent's path: row inside list becomes list/row, and a
    // nameless box between them changes nothing.
    n.id_path = e.element_id.empty() ? parent_path
                                     : (parent_path.empty() ? e.element_id : parent_path + "/" + e.element_id);
    n.text = inherit(parent_text, e.style.text, options_.rem);
    MeasureFn measure = e.measure;
    if (e.kind == ElementKind::text) {
      auto cache = std::make_shared<std::vector<std::pair<float, std::shared_ptr<const ShapedText>>>>();
      n.shaped = cache;
      TextSpec spec = spec_for(e, n.text);
      bool wraps = !n.text.nowrap || n.text.ellipsis;
      TextSystem* sys = options_.text;
      measure = [cache, spec, wraps, sys](const MeasureInput& in) {
        float width = wraps && in.width_mode != MeasureMode::undefined ? in.width : kUnbounded;
        // Layout may ask more than once for the same width, so each width is shaped once. NaN does
        // not equal itself and needs its own test.
        for (auto& [w, t] : *cache)
          if ((std::isnan(w) && std::isnan(width)) || w == width) return t->size();
        TextSpec s = spec;
        if (!std::isnan(width)) s.wrap_width = width;
        auto shaped = sys->shape(s);
        cache->emplace_back(width, shaped);
        return shaped->size();
      };
    } else if (e.kind == ElementKind::image && e.image && !measure) {
      Size sz{static_cast<float>(e.image->width), static_cast<float>(e.image->height)};
      measure = [sz](const MeasureInput&) { return sz; };
    } else if (e.kind == ElementKind::svg && e.svg && !measure) {
      Size sz = e.svg->intrinsic_size();
      measure = [sz](const MeasureInput&) { return sz; };
    }
    n.layout = tree_.add(e.style, std::move(measure));
    std::size_t index = nodes_.size();
    nodes_.push_back(std::move(n));
    for (const Element& c : e.children) {
      if (c.kind == ElementKind::anchored) {
        // Not added to the parent's children or layout, so an overlay takes up no room there.
        pending_anchors_.push_back({&c, nodes_[index].id_path, nodes_[index].text, index, 0});
        continue;
      }
      if (c.kind == ElementKind::deferred && !c.children.empty() && c.children.front().kind == ElementKind::anchored) {
        // A deferred overlay: placed like any anchored one, on the deferred layer.
        pending_anchors_.push_back(
            {&c.children.front(), nodes_[index].id_path, nodes_[index].text, index, 1 + c.priority});
        continue;
      }
      std::size_t ci = flatten(c, nodes_[index].id_path, nodes_[index].text, layer);
      nodes_[index].children.push_back(ci);
      tree_.add_child(nodes_[index].layout, nodes_[ci].layout);
    }
    return index;
  }

  /// An anchored element's content as a root of its own.
  std::size_t flatten_children_as_root(const Element& e, const std::string& path, const ResolvedText& text,
                                       std::size_t) {
    return flatten(e, path, text, 0);
  }

  Bounds place(const Element& e, Point parent_origin, Size size) const {
    const Anchor& a = e.anchor;
    Size win = options_.viewport;
    Point at{0, 0};
    if (a.target) {
      Bounds t = *a.target;
      // Say the window is 600 high, the margin 8, the offset 4, the target at 560 with height 20
      // and the overlay 100 high. Below, it would end at 684, past 592; above, it starts at 456,
      // so bottom flips to top.
      auto fits_below = t.origin.y + t.size.height + a.offset + size.height <= win.height - a.margin;
      auto fits_above = t.origin.y - a.offset - size.height >= a.margin;
      auto fits_right = t.origin.x + t.size.width + a.offset + size.width <= win.width - a.margin;
      auto fits_left = t.origin.x - a.offset - size.width >= a.margin;
      Side side = a.side;
      // Flips only if the opposite side has room; when neither has, the asked side stays and the
      // clamp below moves the overlay.
      if (side == Side::bottom && !fits_below && fits_above) side = Side::top;
      else if (side == Side::top && !fits_above && fits_below) side = Side::bottom;
      else if (side == Side::right && !fits_right && fits_left) side = Side::left;
      else if (side == Side::left && !fits_left && fits_right) side = Side::right;
      switch (side) {
        case Side::bottom: at = {t.origin.x, t.origin.y + t.size.height + a.offset}; break;
        case Side::top: at = {t.origin.x, t.origin.y - a.offset - size.height}; break;
        case Side::right: at = {t.origin.x + t.size.width + a.offset, t.origin.y}; break;
        case Side::left: at = {t.origin.x - a.offset - size.width, t.origin.y}; break;
      }
    } else {
      Point p = a.position.value_or(Point{0, 0});
      if (!a.window_coordinates) p = {p.x + parent_origin.x, p.y + parent_origin.y};
      bool right = a.corner == Corner::top_right || a.corner == Corner::bottom_right;
      bool bottom = a.corner == Corner::bottom_left || a.corner == Corner::bottom_right;
      // The named corner of the overlay is the one put on the point, so with bottom_right it
      // extends up and to the left.
      at = {right ? p.x - size.width : p.x, bottom ? p.y - size.height : p.y};
    }
    // Kept inside the window, its margin away from the edges where it can be.
    at.x = std::max(a.margin, std::min(at.x, win.width - a.margin - size.width));
    at.y = std::max(a.margin, std::min(at.y, win.height - a.margin - size.height));
    return {at, size};
  }

  // Draws the element's own box and content, records it, then paints its children, so within a
  // layer children lie over their parent and get later hitboxes. Layout positions are relative to
  // the parent and become absolute here.
  void paint(std::size_t index, Point parent_origin, Bounds mask, float opacity, int layer, bool root_at = false) {
    Node& n = nodes_[index];
    const Element& e = *n.element;
    Bounds rel = tree_.bounds(n.layout);
    Bounds b = root_at ? Bounds{parent_origin, rel.size}
                       : Bounds{{parent_origin.x + rel.origin.x, parent_origin.y + rel.origin.y}, rel.size};
    if (n.extra_layer >= 0) {
      layer = std::max(layer, n.extra_layer);
      mask = {{0, 0}, options_.viewport};  // a deferred layer is not clipped by what it sits in
    }
    // Returns before anything is recorded, so the children are skipped too and anchored children
    // are not queued.
    if (e.style.display == DisplayMode::none) return;
    // Hover and drag-over styles change how the element is painted, not where it is.
    std::optional<Style> refined;
    if (e.listeners && options_.pointer && PaintContext::intersect(mask, b).contains(*options_.pointer)) {
      for (const auto& r : e.listeners->styles) {
        // A drag-over style applies only while its type is being dragged. The style is copied at
        // the first refinement, so e.style itself stays unchanged.
        if (r.drag_type && r.drag_type != options_.drag_type) continue;
        if (!refined) refined = e.style;
        r.refine(*refined);
      }
    }
    // State is kept under the id path, so an element without an id is not animated. A changed
    // replay value restarts the run from now.
    if (e.animation && !e.element_id.empty()) {
      auto& st = states_.get<AnimationState>(n.id_path + "#animation");
      if (!st.started || st.replay != e.animation->animation.replay) {
        st = {true, options_.now, e.animation->animation.replay};
      }
      AnimationProgress progress = animation_progress(e.animation->animation, st.start, options_.now);
      if (!refined) refined = e.style;
      // Applied after the hover styles, so on a field that both set the animation wins.
      e.animation->apply(*refined, progress.value);
      if (!progress.done) {
        Instant next = options_.now + kAnimationFrame;
        if (!frame_.next_frame_at || next < *frame_.next_frame_at) frame_.next_frame_at = next;
      }
    }
    const Style& s = refined ? *refined : e.style;
    // Multiplied on the way down: 0.5 inside 0.5 paints at 0.25.
    opacity *= s.opacity;
    // The context serves one element at a time and children overwrite it, so all drawing for this
    // element comes before the recursion.
    cx_.mask_ = mask;
    cx_.opacity_ = opacity;
    cx_.layer_ = layer;
    cx_.id_path_ = n.id_path;

    LaidOutElement out;
    // Left empty without an id, since n.id_path is then the parent's and a lookup could take this
    // element for it.
    out.id_path = e.element_id.empty() ? std::string() : n.id_path;
    out.id = e.element_id;
    out.kind = e.kind;
    out.bounds = b;
    out.mask = PaintContext::intersect(mask, b);
    out.layer = layer;
    std::size_t out_index = frame_.elements.size();
    frame_.elements.push_back(out);

    for (const BoxShadow& sh : s.shadows) {
      Bounds sb{{b.origin.x + sh.offset.x - sh.spread, b.origin.y + sh.offset.y - sh.spread},
                {b.size.width + 2 * sh.spread, b.size.height + 2 * sh.spread}};
      // Rounded corners grow with the spread, but square ones stay square; radius 6 with spread -8
      // ends at 0.
      Corners r = s.radii;
      for (float* c : {&r.top_left, &r.top_right, &r.bottom_right, &r.bottom_left})
        if (*c > 0) *c = std::max(0.f, *c + sh.spread);
      cx_.shadow({sb, r, sh.color, sh.blur});
    }
    bool has_border = (s.border.top > 0 || s.border.right > 0 || s.border.bottom > 0 || s.border.left > 0) &&
                      !s.border_color.transparent();
    if (s.background.visible() || has_border) cx_.quad({b, s.background, s.border, s.border_color, s.radii});

    // Padding fractions refer to the width, for the top as well. In a box 200 wide, 10% left and
    // right with borders of 1 leave 200 - 21 - 21 = 158 for the content.
    float pl = resolve(s.padding.left, b.size.width) + s.border.left;
    float pt = resolve(s.padding.top, b.size.width) + s.border.top;
    float pr = resolve(s.padding.right, b.size.width) + s.border.right;
    Bounds content{{b.origin.x + pl, b.origin.y + pt}, {std::max(0.f, b.size.width - pl - pr), b.size.height}};

    switch (e.kind) {
      case ElementKind::text: {
        auto shaped = shaped_for(n, content.size.width);
        frame_.elements[out_index].text = shaped;
        frame_.elements[out_index].text_origin = content.origin;
        cx_.text(shaped, content.origin);
        // Inline images sit where the text left room for them.
        for (const InlineObject& o : e.objects) {
          if (!o.image) continue;
          Point p = shaped->position_for_index(o.index);
          const TextLine* line = nullptr;
          for (const TextLine& l : shaped->lines())
            if (o.index >= l.start && o.index < std::max(l.end, l.start + 1)) line = &l;
          // The image stands on the baseline: a line at 0 with baseline 14 and an image 10 high
          // give a top of 4.
          float top = line ? line->y + line->baseline - o.size.height : p.y;
          cx_.image({{{content.origin.x + p.x, content.origin.y + top}, o.size}, o.image, {}});
        }
        break;
      }
      case ElementKind::image:
        if (e.image) cx_.image({b, e.image, s.radii});
        break;
      case ElementKind::svg:
        if (e.svg) cx_.svg({b, e.svg, e.icon_color.value_or(n.text.color), e.rotation, 1});
        break;
      default: break;
    }
    if (e.paint) e.paint(b, cx_);

    // Children record these as their parents; the old values are put back after the recursion so
    // that siblings do not.
    std::int32_t saved_key_node = key_node_;
    std::int32_t saved_accessible = accessible_;
    if (e.accessibility) {
      frame_.accessibility.push_back({e.element_id.empty() ? std::string() : n.id_path, *e.accessibility, b, accessible_});
      accessible_ = static_cast<std::int32_t>(frame_.accessibility.size() - 1);
    }
    if (e.listeners) {
      frame_.key_nodes.push_back({key_node_, e.element_id.empty() ? std::string() : n.id_path,
                                  PaintContext::intersect(mask, b), e.listeners});
      key_node_ = static_cast<std::int32_t>(frame_.key_nodes.size() - 1);
    }
    if (!e.element_id.empty() || s.cursor || e.listeners) {
      // The order is the count so far, so boxes painted later rank higher within a layer. The
      // bounds are already clipped, so a hidden part cannot be hit.
      frame_.hitboxes.push_back({e.element_id.empty() ? std::string() : n.id_path, PaintContext::intersect(mask, b), s.cursor, e.occlude, layer,
                                 static_cast<std::uint32_t>(frame_.hitboxes.size()), e.listeners,
                                 e.listeners ? key_node_ : -1});
    }
    Point child_origin = b.origin;
    if (e.listeners && e.listeners->scroll) child_origin = scroll_origin(n, b, *e.listeners);
    Bounds child_mask = mask;
    if (s.overflow_x == Overflow::hidden || s.overflow_y == Overflow::hidden) {
      Bounds clip = b;
      // An axis that is not hidden takes its range from the mask, so only the other one is clipped
      // to the box.
      if (s.overflow_x != Overflow::hidden) clip = {{mask.origin.x, b.origin.y}, {mask.size.width, b.size.height}};
      if (s.overflow_y != Overflow::hidden) clip = {{b.origin.x, mask.origin.y}, {b.size.width, mask.size.height}};
      child_mask = PaintContext::intersect(mask, clip);
    }
    std::vector<std::size_t> kids = n.children;
    for (std::size_t c : kids) paint(c, child_origin, child_mask, opacity, layer);
    key_node_ = saved_key_node;
    accessible_ = saved_accessible;
    // Anchored children are placed once the whole tree is laid out.
    for (const auto& pa : pending_anchors_) {
      // Queued with the element's own origin, not the scrolled one, and with the opacity built up
      // so far.
      if (pa.parent == index)
        anchored_.push_back({pa.element, pa.path, pa.text, b.origin, opacity, std::max(layer, pa.layer)});
    }
  }

  /// Records a scrolling element's viewport and content in its handle and gives where its
  /// children go: moved up and left by the scroll offset.
  Point scroll_origin(const Node& n, Bounds b, const ElementListeners& l) {
    const Style& st = n.element->style;
    Size content{0, 0};
    for (std::size_t c : n.children) {
      Bounds r = tree_.bounds(nodes_[c].layout);
      content.width = std::max(content.width, r.origin.x + r.size.width);
      content.height = std::max(content.height, r.origin.y + r.size.height);
    }
    content.width += resolve(st.padding.right, b.size.width) + st.border.right;
    content.height += resolve(st.padding.bottom, b.size.width) + st.border.bottom;
    if (l.scroll_content_height) content.height = *l.scroll_content_height;
    auto& state = *l.scroll->state_;
    // The stored size is updated just below, so another frame is asked for only when the viewport
    // differs from the one last recorded.
    if (l.scroll_content_height && state.viewport != b.size) frame_.wants_redraw = true;
    state.viewport = b.size;
    state.content = content;
    l.scroll->set_offset(state.offset);  // kept within the content as it is now
    Point o = l.scroll->offset();
    return {b.origin.x - o.x, b.origin.y - o.y};
  }

  std::shared_ptr<const ShapedText> shaped_for(Node& n, float width) {
    const ResolvedText& t = n.text;
    bool wraps = !t.nowrap || t.ellipsis;
    float key = wraps ? width : kUnbounded;
    for (auto& [w, shaped] : *n.shaped) {
      // Small rounding differences between the measured and the final width still find the cached
      // text; otherwise it is shaped again for the final width.
      if ((std::isnan(w) && std::isnan(key)) || (!std::isnan(w) && !std::isnan(key) && std::fabs(w - key) < 0.01f))
        return shaped;
    }
    TextSpec s = spec_for(*n.element, t);
    if (!std::isnan(key)) s.wrap_width = key;
    auto shaped = options_.text->shape(s);
    n.shaped->emplace_back(key, shaped);
    return shaped;
  }

  float resolve(Length l, float of) const {
    switch (l.unit) {
      case Length::Unit::px: return l.value;
      case Length::Unit::rem: return l.value * options_.rem;
      case Length::Unit::fraction: return l.value * of;
      // Automatic counts as 0 here, unlike in inherit, where it gives the base.
      case Length::Unit::auto_: break;
    }
    return 0;
  }

  // An overlay noted while flattening, when its parent has no position yet; painting that parent
  // turns it into a Pending.
  struct PendingAnchor {
    const Element* element;
    std::string path;
    ResolvedText text;
    std::size_t parent;
    int layer;
  };

  Frame& frame_;
  std::int32_t key_node_ = -1;  // the nearest listening ancestor of what is being painted
  std::int32_t accessible_ = -1;
  const DrawOptions& options_;
  ElementStates own_states_;
  ElementStates& states_;
  PaintContext cx_;
  LayoutTree tree_;
  // A deque because flatten passes references to a node's path and style down while it appends
  // more nodes; appending to a vector could move them.
  std::deque<Node> nodes_;
  std::vector<PendingAnchor> pending_anchors_;
  std::vector<Pending> anchored_;
};

Frame draw_frame(const Element& root, const DrawOptions& options) {
  Frame frame;
  FrameBuilder(frame, options).draw(root, {0, 0}, options.viewport, true);
  return frame;
}

Frame draw_alone(const Element& element, Point origin, const DrawOptions& options, Size available) {
  Frame frame;
  FrameBuilder(frame, options).draw(element, origin, available, false);
  return frame;
}

// Full paths are tried first. A bare id that occurs twice gives the first one recorded, while a
// path can name the other. The pointer is into elements and lasts only while that list is
// unchanged.
const LaidOutElement* Frame::find(std::string_view id) const {
  for (const LaidOutElement& e : elements)
    if (!e.id_path.empty() && e.id_path == id) return &e;
  for (const LaidOutElement& e : elements)
    if (e.id == id) return &e;
  return nullptr;
}

std::optional<Bounds> Frame::bounds_of(std::string_view id) const {
  if (const LaidOutElement* e = find(id)) return e->bounds;
  return std::nullopt;
}

// Topmost first: higher layer, then later painted. An occluding box is still included, but what
// lies under it is left out.
std::vector<const Hitbox*> Frame::hit_test(Point p) const {
  std::vector<const Hitbox*> order;
  for (const Hitbox& h : hitboxes) order.push_back(&h);
  std::stable_sort(order.begin(), order.end(), [](const Hitbox* a, const Hitbox* b) {
    if (a->layer != b->layer) return a->layer > b->layer;
    return a->order > b->order;
  });
  std::vector<const Hitbox*> out;
  for (const Hitbox* h : order) {
    if (!h->bounds.contains(p)) continue;
    out.push_back(h);
    if (h->occlude) break;
  }
  return out;
}

std::optional<std::size_t> Frame::node_of_focus(FocusId id) const {
  for (std::size_t i = 0; i < key_nodes.size(); ++i)
    if (key_nodes[i].listeners->focus && key_nodes[i].listeners->focus->id() == id) return i;
  return std::nullopt;
}

// Climbs from the node to the root, whose parent is -1, then reverses: 5 with parent 2 and
// grandparent 0 gives 0, 2, 5. The node must be a valid index into key_nodes.
std::vector<std::size_t> Frame::path_to(std::size_t node) const {
  std::vector<std::size_t> path;
  for (std::int32_t n = static_cast<std::int32_t>(node); n >= 0; n = key_nodes[static_cast<std::size_t>(n)].parent)
    path.push_back(static_cast<std::size_t>(n));
  std::reverse(path.begin(), path.end());
  return path;
}

// Boxes without an id are passed over, but one that occludes still hides those below it, which can
// leave nothing.
std::optional<std::string> Frame::topmost(Point p) const {
  for (const Hitbox* h : hit_test(p))
    if (!h->id_path.empty()) return h->id_path;
  return std::nullopt;
}

CursorStyle Frame::cursor_at(Point p) const {
  for (const Hitbox* h : hit_test(p))
    if (h->cursor) return *h->cursor;
  return CursorStyle::arrow;
}

}  // namespace olva::ui
