/*
 * Builds the elements that are more than a plain box, names accessibility roles and checks ids.
 * Each builder starts from a default Element, sets its kind and moves its arguments into the
 * fields that kind uses; the chained setters can then refine the result. Styled text is built on
 * plain text, so both have the same kind and differ only in runs and inline objects.
 */
#include "ui/element.h"

namespace olva::ui {

std::string_view to_string(AccessibilityRole role) {
  switch (role) {
    case AccessibilityRole::none: return "none";
    case AccessibilityRole::button: return "button";
    case AccessibilityRole::dialog: return "dialog";
    case AccessibilityRole::alert: return "alert";
    case AccessibilityRole::checkbox: return "checkbox";
    case AccessibilityRole::switch_: return "switch";
    case AccessibilityRole::progress_bar: return "progressbar";
    case AccessibilityRole::list: return "list";
    case AccessibilityRole::list_item: return "listitem";
    case AccessibilityRole::menu: return "menu";
    case AccessibilityRole::menu_item: return "menuitem";
    case AccessibilityRole::text_input: return "textbox";
    case AccessibilityRole::secret_input: return "password";
    case AccessibilityRole::tab: return "tab";
    case AccessibilityRole::tooltip: return "tooltip";
  }
  // Reached only by a value outside the enumerators, since the switch names each of them.
  return "none";
}

// Relies on the capture phase, which reaches listening elements the pointer is not over; in the
// bubble phase an outside press would not arrive at all.
Listener<MouseDownEvent> Element::mouse_down_out(std::function<void(const MouseDownEvent&, EventContext&)> f) {
  return [f = std::move(f)](const MouseDownEvent& e, DispatchPhase ph, EventContext& cx) {
    if (ph == DispatchPhase::capture && !cx.hovered()) f(e, cx);
  };
}

Element text(std::string s) {
  Element e;
  e.kind = ElementKind::text;
  e.text = std::move(s);
  return e;
}

Element styled_text(std::string s, std::vector<TextRun> runs, std::vector<InlineObject> objects) {
  Element e = text(std::move(s));
  e.runs = std::move(runs);
  e.objects = std::move(objects);
  return e;
}

Element canvas(std::function<void(Bounds, PaintContext&)> paint, MeasureFn measure) {
  Element e;
  e.kind = ElementKind::canvas;
  e.paint = std::move(paint);
  e.measure = std::move(measure);
  return e;
}

Element img(std::shared_ptr<const Image> image) {
  Element e;
  e.kind = ElementKind::image;
  e.image = std::move(image);
  return e;
}

Element svg_icon(std::shared_ptr<const SvgAsset> svg) {
  Element e;
  e.kind = ElementKind::svg;
  e.svg = std::move(svg);
  return e;
}

Element deferred(Element child, int priority) {
  Element e;
  e.kind = ElementKind::deferred;
  e.priority = priority;
  e.children.push_back(std::move(child));
  return e;
}

Element anchored(Anchor anchor) {
  Element e;
  e.kind = ElementKind::anchored;
  e.anchor = anchor;
  // An overlay sits at its content's size.
  e.style.align_items = AlignItems::start;
  return e;
}

// Accepts "tab-3"; rejects an empty id, "-tab", "tab-", "tab--3" and "Tab".
bool is_kebab_case(std::string_view id) {
  if (id.empty() || id.front() == '-' || id.back() == '-') return false;
  // Zero matches no dash, so the first character passes the double-dash test.
  char prev = 0;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || (c == '-' && prev == '-')) return false;
    prev = c;
  }
  return true;
}

}  // namespace olva::ui
