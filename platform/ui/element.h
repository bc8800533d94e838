#pragma once
// The per-frame element tree a view's render returns: boxes with styles, text, images, icons,
// custom elements (measured by a callback, painted by one), deferred layers and anchored
// overlays. Ids are kebab-case; an element's id path joins the ids of its ancestors and its own
// with "/", and keys its state across frames and its hitbox.
//
//   return div().id("toolbar").flex_row().gap(px(4)).p(px(8))
//       .child(text("Open"))
//       .child(div().id("spacer").grow());
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/animation.h"
#include "ui/geometry.h"
#include "ui/image.h"
#include "ui/input.h"
#include "ui/layout.h"
#include "ui/style.h"
#include "ui/text.h"

namespace olva::ui {

class PaintContext;

enum class ElementKind : std::uint8_t { div, text, canvas, image, svg, deferred, anchored };

/// A corner of a box.
enum class Corner : std::uint8_t { top_left, top_right, bottom_left, bottom_right };
/// A side of a box.
enum class Side : std::uint8_t { top, bottom, left, right };

/// Where an anchored overlay goes. By a point: its `corner` sits on `position` (window
/// coordinates, or relative to the parent's origin). By a side: it sits beside `target` on `side`,
/// and flips to the other side when it does not fit there. Either way it keeps `margin` from the
/// window's edges and is moved back inside the window.
struct Anchor {
  std::optional<Point> position;
  bool window_coordinates = false;
  Corner corner = Corner::top_left;
  std::optional<Bounds> target;  // window coordinates
  Side side = Side::bottom;
  float offset = 0;  // gap between the target and the overlay
  float margin = 0;
};

/// What assistive technology is told of an element.
enum class AccessibilityRole : std::uint8_t {
  none, button, dialog, alert, checkbox, switch_, progress_bar, list, list_item, menu, menu_item, text_input,
  secret_input, tab, tooltip
};
std::string_view to_string(AccessibilityRole role);
struct AccessibilityNode {
  AccessibilityRole role = AccessibilityRole::none;
  std::string label;
  std::optional<bool> checked;   // check boxes and switches
  std::optional<float> value;    // progress, 0 to 1
  std::optional<std::size_t> position, set_size;  // list items: 1-based position in a list of set_size
  bool modal = false;            // dialogs
  friend bool operator==(const AccessibilityNode&, const AccessibilityNode&) = default;
};

/// One element of the tree. Build them with the functions below and the chained setters.
struct Element {
  ElementKind kind = ElementKind::div;
  std::string element_id;
  Style style;
  std::vector<Element> children;
  // text
  std::string text;
  std::vector<TextRun> runs;
  std::vector<InlineObject> objects;
  // custom elements: a measure callback sizes it; `paint` draws it after layout, before children
  MeasureFn measure;
  std::function<void(Bounds, PaintContext&)> paint;
  // images and icons
  std::shared_ptr<const Image> image;
  std::shared_ptr<const SvgAsset> svg;
  std::optional<Color> icon_color;  // currentColor; default: the text colour
  float rotation = 0;
  // layers
  int priority = 0;
  Anchor anchor;
  bool occlude = false;  // its hitbox hides what lies under it from hover and clicks
  // input: shared by copies until one of them adds to it
  std::shared_ptr<ElementListeners> listeners;
  std::shared_ptr<const ElementAnimation> animation;  // needs an id: its state is kept by id path
  std::optional<AccessibilityNode> accessibility;

  /// The element's listeners, its own copy once it adds to them.
  ElementListeners& on() {
    if (!listeners) listeners = std::make_shared<ElementListeners>();
    else if (listeners.use_count() > 1) listeners = std::make_shared<ElementListeners>(*listeners);
    return *listeners;
  }

#define OLVA_UI_SETTER(name, params, body)                  \
  Element& name params& {                                   \
    body;                                                   \
    return *this;                                           \
  }                                                         \
  Element&& name params&& {                                 \
    body;                                                   \
    return std::move(*this);                                \
  }
  OLVA_UI_SETTER(id, (std::string v), element_id = std::move(v))
  OLVA_UI_SETTER(child, (Element e), children.push_back(std::move(e)))
  OLVA_UI_SETTER(children_from, (std::vector<Element> es), for (auto& e : es) children.push_back(std::move(e)))
  OLVA_UI_SETTER(with_style, (Style s), style = std::move(s))
  // flex
  OLVA_UI_SETTER(flex_row, (), style.direction = FlexDirection::row)
  OLVA_UI_SETTER(flex_col, (), style.direction = FlexDirection::column)
  OLVA_UI_SETTER(flex_wrap, (), style.wrap = FlexWrap::wrap)
  OLVA_UI_SETTER(grow, (float g = 1), style.grow = g)
  OLVA_UI_SETTER(shrink, (float s = 1), style.shrink = s)
  OLVA_UI_SETTER(shrink_0, (), style.shrink = 0)
  OLVA_UI_SETTER(basis, (Length l), style.basis = l)
  OLVA_UI_SETTER(gap, (Length l), style.column_gap = l; style.row_gap = l)
  OLVA_UI_SETTER(items, (AlignItems a), style.align_items = a)
  OLVA_UI_SETTER(items_center, (), style.align_items = AlignItems::center)
  OLVA_UI_SETTER(self_align, (AlignItems a), style.align_self = a)
  OLVA_UI_SETTER(content_align, (AlignContent a), style.align_content = a)
  OLVA_UI_SETTER(justify, (Justify j), style.justify = j)
  OLVA_UI_SETTER(justify_center, (), style.justify = Justify::center)
  OLVA_UI_SETTER(justify_between, (), style.justify = Justify::space_between)
  OLVA_UI_SETTER(hidden, (), style.display = DisplayMode::none)
  // sizes
  OLVA_UI_SETTER(w, (Length l), style.width = l)
  OLVA_UI_SETTER(h, (Length l), style.height = l)
  OLVA_UI_SETTER(size, (Length l), style.width = l; style.height = l)
  OLVA_UI_SETTER(size_full, (), style.width = full(); style.height = full())
  OLVA_UI_SETTER(min_w, (Length l), style.min_width = l)
  OLVA_UI_SETTER(min_h, (Length l), style.min_height = l)
  OLVA_UI_SETTER(max_w, (Length l), style.max_width = l)
  OLVA_UI_SETTER(max_h, (Length l), style.max_height = l)
  // spacing
  OLVA_UI_SETTER(p, (Length l), style.padding = Edges<Length>::all(l))
  OLVA_UI_SETTER(pad_x, (Length l), style.padding.left = l; style.padding.right = l)
  OLVA_UI_SETTER(pad_y, (Length l), style.padding.top = l; style.padding.bottom = l)
  OLVA_UI_SETTER(padding, (Edges<Length> e), style.padding = e)
  OLVA_UI_SETTER(m, (Length l), style.margin = Edges<Length>::all(l))
  OLVA_UI_SETTER(margin, (Edges<Length> e), style.margin = e)
  // placement
  OLVA_UI_SETTER(absolute, (), style.position = Position::absolute)
  OLVA_UI_SETTER(top, (Length l), style.inset.top = l)
  OLVA_UI_SETTER(left, (Length l), style.inset.left = l)
  OLVA_UI_SETTER(right, (Length l), style.inset.right = l)
  OLVA_UI_SETTER(bottom, (Length l), style.inset.bottom = l)
  OLVA_UI_SETTER(overflow_hidden, (), style.overflow_x = Overflow::hidden; style.overflow_y = Overflow::hidden)
  // paint
  OLVA_UI_SETTER(bg, (Fill f), style.background = std::move(f))
  OLVA_UI_SETTER(bg, (Color c), style.background = solid(c))
  OLVA_UI_SETTER(border, (float w), style.border = Edges<float>::all(w))
  OLVA_UI_SETTER(border_sides, (Edges<float> e), style.border = e)
  OLVA_UI_SETTER(border_color, (Color c), style.border_color = c)
  OLVA_UI_SETTER(rounded, (float r), style.radii = Corners::all(r))
  OLVA_UI_SETTER(corners, (Corners c), style.radii = c)
  OLVA_UI_SETTER(shadow, (BoxShadow s), style.shadows.push_back(s))
  OLVA_UI_SETTER(opacity, (float o), style.opacity = o)
  OLVA_UI_SETTER(cursor, (CursorStyle c), style.cursor = c)
  OLVA_UI_SETTER(occluding, (), occlude = true)
  // text (inherited by descendants)
  OLVA_UI_SETTER(text_color, (Color c), style.text.color = c)
  OLVA_UI_SETTER(text_size, (Length l), style.text.font_size = l)
  OLVA_UI_SETTER(line_height, (Length l), style.text.line_height = l)
  OLVA_UI_SETTER(font, (Font f), style.text.font = std::move(f))
  OLVA_UI_SETTER(font_weight, (FontWeight wt), if (!style.text.font) style.text.font = Font{};
                 style.text.font->weight = wt)
  OLVA_UI_SETTER(truncate, (), style.text.ellipsis = true; style.text.white_space = WhiteSpace::nowrap)
  OLVA_UI_SETTER(whitespace_nowrap, (), style.text.white_space = WhiteSpace::nowrap)
  OLVA_UI_SETTER(text_align, (TextAlign a), style.text.align = a)
  OLVA_UI_SETTER(underline, (TextDecoration d), style.text.underline = d)
  OLVA_UI_SETTER(strikethrough, (TextDecoration d), style.text.strikethrough = d)
  // icons and layers
  OLVA_UI_SETTER(icon_tint, (Color c), icon_color = c)
  OLVA_UI_SETTER(rotate, (float radians), rotation = radians)
  OLVA_UI_SETTER(with_priority, (int p), priority = p)
  // pointer (bubble phase, over this element, unless said otherwise)
  OLVA_UI_SETTER(on_mouse_down, (MouseButton b, std::function<void(const MouseDownEvent&, EventContext&)> f),
                 on().mouse_down.push_back([b, f = std::move(f)](const MouseDownEvent& e, DispatchPhase ph,
                                                                  EventContext& cx) {
                   if (ph == DispatchPhase::bubble && e.button == b) f(e, cx);
                 }))
  OLVA_UI_SETTER(on_mouse_up, (MouseButton b, std::function<void(const MouseUpEvent&, EventContext&)> f),
                 on().mouse_up.push_back([b, f = std::move(f)](const MouseUpEvent& e, DispatchPhase ph, EventContext& cx) {
                   if (ph == DispatchPhase::bubble && e.button == b) f(e, cx);
                 }))
  /// Any button, before the bubble phase: the element sees it first, over it or not.
  OLVA_UI_SETTER(capture_mouse_down, (Listener<MouseDownEvent> f), on().mouse_down.push_back(
                     [f = std::move(f)](const MouseDownEvent& e, DispatchPhase ph, EventContext& cx) {
                       if (ph == DispatchPhase::capture) f(e, ph, cx);
                     }))
  /// A press anywhere but on this element (a popover closing on a click elsewhere).
  OLVA_UI_SETTER(on_mouse_down_out, (std::function<void(const MouseDownEvent&, EventContext&)> f),
                 on().mouse_down.push_back(mouse_down_out(std::move(f))))
  OLVA_UI_SETTER(on_mouse_move, (std::function<void(const MouseMoveEvent&, EventContext&)> f),
                 on().mouse_move.push_back([f = std::move(f)](const MouseMoveEvent& e, DispatchPhase ph, EventContext& cx) {
                   if (ph == DispatchPhase::bubble) f(e, cx);
                 }))
  OLVA_UI_SETTER(on_scroll_wheel, (std::function<void(const ScrollWheelEvent&, EventContext&)> f),
                 on().scroll_wheel.push_back([f = std::move(f)](const ScrollWheelEvent& e, DispatchPhase ph,
                                                                 EventContext& cx) {
                   if (ph == DispatchPhase::bubble) f(e, cx);
                 }))
  /// A left press and release on this element (`down.click_count` counts double clicks).
  OLVA_UI_SETTER(on_click, (std::function<void(const ClickEvent&, EventContext&)> f), on().click.push_back(std::move(f)))
  OLVA_UI_SETTER(on_hover, (std::function<void(bool, EventContext&)> f), on().hover.push_back(std::move(f)))
  /// Style changes while the pointer is over the element.
  OLVA_UI_SETTER(hover, (std::function<void(Style&)> f), on().styles.push_back({std::nullopt, std::move(f)}))
  // keys and focus
  OLVA_UI_SETTER(key_context, (std::string_view c), on().key_context = KeyContext::parse(c).value_or(KeyContext{}))
  OLVA_UI_SETTER(track_focus, (FocusHandle h), on().focus = std::move(h))
  OLVA_UI_SETTER(on_key_down, (std::function<void(const KeyDownEvent&, EventContext&)> f),
                 on().key_down.push_back([f = std::move(f)](const KeyDownEvent& e, DispatchPhase ph, EventContext& cx) {
                   if (ph == DispatchPhase::bubble) f(e, cx);
                 }))
  OLVA_UI_SETTER(capture_key_down, (std::function<void(const KeyDownEvent&, EventContext&)> f),
                 on().key_down.push_back([f = std::move(f)](const KeyDownEvent& e, DispatchPhase ph, EventContext& cx) {
                   if (ph == DispatchPhase::capture) f(e, cx);
                 }))
  OLVA_UI_SETTER(on_focus_change, (std::function<void(const FocusEvent&, EventContext&)> f),
                 on().focus_change.push_back(std::move(f)))
  /// Typed text and the IME go to `handler` while this element's focus handle is focused.
  OLVA_UI_SETTER(handle_input, (std::shared_ptr<InputHandler> handler), on().input = std::move(handler))
  // scrolling: the children move by the handle's offset; the wheel scrolls it
  OLVA_UI_SETTER(track_scroll, (ScrollHandle h), on().scroll = std::move(h);
                 style.overflow_x = Overflow::hidden; style.overflow_y = Overflow::hidden)
  // dragging: a press and a move of a few pixels start the drag
  OLVA_UI_SETTER(on_drag, (std::function<DragPayload()> f), on().drag = std::move(f))
  OLVA_UI_SETTER(on_file_drop, (std::function<void(const FileDropEvent&, EventContext&)> f), on().file_drop = std::move(f))
  /// Moves the element's paint style along `animation`: `apply(style, progress)` each frame.
  OLVA_UI_SETTER(animate, (Animation a, std::function<void(Style&, float)> apply),
                 animation = std::make_shared<const ElementAnimation>(ElementAnimation{a, std::move(apply)}))
  OLVA_UI_SETTER(role, (AccessibilityRole r, std::string label = {}), accessibility = AccessibilityNode{.role = r};
                 accessibility->label = std::move(label))
  OLVA_UI_SETTER(with_accessibility, (AccessibilityNode n), accessibility = std::move(n))
#undef OLVA_UI_SETTER

  /// Runs `f(const A&, EventContext&)` when the action reaches this element from its focused
  /// descendant (or itself); `capture` runs it on the way down, before the descendants.
  template <class A, class F>
  Element& on_action(F f, DispatchPhase phase = DispatchPhase::bubble) & {
    on().actions.push_back({typeid(A), phase, [f = std::move(f)](const AnyAction& a, EventContext& cx) {
                              if (const A* typed = a.as<A>()) f(*typed, cx);
                            }});
    return *this;
  }
  template <class A, class F>
  Element&& on_action(F f, DispatchPhase phase = DispatchPhase::bubble) && {
    on_action<A>(std::move(f), phase);
    return std::move(*this);
  }
  /// Takes a dragged T dropped on this element.
  template <class T, class F>
  Element& on_drop(F f) & {
    on().drop.push_back({typeid(T), [f = std::move(f)](const DragPayload& p, EventContext& cx) { f(*p.as<T>(), cx); }});
    return *this;
  }
  template <class T, class F>
  Element&& on_drop(F f) && {
    on_drop<T>(std::move(f));
    return std::move(*this);
  }
  /// Style changes while a dragged T is over the element.
  template <class T>
  Element& drag_over(std::function<void(Style&)> f) & {
    on().styles.push_back({std::type_index(typeid(T)), std::move(f)});
    return *this;
  }
  template <class T>
  Element&& drag_over(std::function<void(Style&)> f) && {
    drag_over<T>(std::move(f));
    return std::move(*this);
  }

 private:
  static Listener<MouseDownEvent> mouse_down_out(std::function<void(const MouseDownEvent&, EventContext&)> f);
};

/// A box (a flex container, laid out as a row by default).
inline Element div() { return {}; }
/// Text with the inherited style.
Element text(std::string s);
/// Text with runs of their own styles (per-character colour, weight, decorations, fades).
Element styled_text(std::string s, std::vector<TextRun> runs, std::vector<InlineObject> objects = {});
/// A custom element: sized by `measure` (or its style) and drawn by `paint` once laid out.
Element canvas(std::function<void(Bounds, PaintContext&)> paint, MeasureFn measure = {});
Element img(std::shared_ptr<const Image> image);
Element svg_icon(std::shared_ptr<const SvgAsset> svg);
/// `child` laid out in place but painted (and hit) above the rest, higher priorities on top.
Element deferred(Element child, int priority = 0);
/// An overlay placed by `anchor` and sized by its content (see Anchor).
Element anchored(Anchor anchor);

/// Ids are kebab-case: lowercase letters, digits and single dashes inside ("tab-3", "close-button").
bool is_kebab_case(std::string_view id);

}  // namespace olva::ui
