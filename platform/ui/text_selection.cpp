/*
 * Lets the mouse select text across the separate text elements of a window. text_selection() holds
 * the window's state and puts listeners on its content; texts hand in their layouts through
 * register_selectable_text(), and the next sweep drops those that did not come back. A press sets
 * an anchor and a focus, a drag moves the focus, and refresh() turns the pair into one highlight
 * per text, from which selected_text() gathers the copy. Clear listeners are collected while the
 * state is being updated and run only afterwards.
 */
#include "ui/text_selection.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "ui/window.h"

namespace olva::ui {
namespace {

/// Each window's selection state, by window.
struct SelectionStateRegistry {
  // Weak, so that a lookup does not prolong a state's life; an entry whose state has gone counts
  // as no state.
  std::unordered_map<WindowId, WeakEntity<WindowSelectionState>> states;
};
/// The strong handle the window's selection element keeps while the window lives.
struct SelectionStateHolders {
  std::unordered_map<WindowId, Entity<WindowSelectionState>> states;
  // Keeps the close listener to one for the whole app, however many windows have a selection.
  bool watching_closes = false;
};
/// The scopes being drawn, innermost last, by window.
struct TextSelectionScopeStacks {
  std::unordered_map<WindowId, std::vector<SelectionScopeId>> stacks;
};
/// Scopes asked to be active before the window had a state.
struct PendingTextSelectionScopes {
  std::unordered_map<WindowId, SelectionScopeId> scopes;
};

using ClearListeners = std::vector<std::function<void(App&)>>;

void call_listeners(const ClearListeners& listeners, App& app) {
  for (const auto& f : listeners) f(app);
}

// Erases from the map, so a pointer from registration_of() must be fetched after this call, not
// held across it.
void prune(WindowSelectionState& s) {
  std::erase_if(s.selectables, [](const auto& kv) { return !kv.second.selectable.upgrade(); });
}

// Autoscroll is asked of the endpoint's text as an event. An empty speed goes out when the pointer
// is away from the edges or the drag ends. An endpoint outside a text, or one whose text has gone,
// is ignored.
void request_autoscroll(const std::optional<SelectionEndpoint>& end, std::optional<float> speed, App& app) {
  if (!end || !end->inside || !end->selectable) return;
  if (auto text = end->selectable->upgrade())
    (void)app.update(*text, [&](SelectableTextState&, Context<SelectableTextState>& cx) {
      cx.emit(SelectionAutoscroll{speed});
    });
}

/// Takes every live text's highlight away; returns their clear listeners.
void clear_highlight(const Entity<SelectableTextState>& text, App& app, ClearListeners& out) {
  (void)app.update(text, [&](SelectableTextState& t, Context<SelectableTextState>& cx) {
    // The fields are reset before the events go out, so a listener that reads the text finds it
    // unselected. Unlike set_highlight(), this notifies even a text that had no highlight.
    // on_clear is only collected, for the caller to run later.
    t.highlight.reset();
    t.selected_substring.reset();
    t.wholly_selected = false;
    cx.emit(SelectionCleared{});
    cx.emit(SelectionHighlightChanged{});
    if (t.on_clear) out.push_back(t.on_clear);
  });
}

// The autoscroll request goes first because it reaches its text through the anchor, which is reset
// next. The caller must run the returned listeners once its update of the state is over.
ClearListeners clear_selection(WindowSelectionState& s, App& app) {
  request_autoscroll(s.anchor, std::nullopt, app);
  s.anchor.reset();
  s.focus.reset();
  s.kept_anchor.reset();
  s.pressed = false;
  s.touched_text = false;
  prune(s);
  ClearListeners out;
  for (auto& [id, reg] : s.selectables)
    if (auto text = reg.selectable.upgrade()) clear_highlight(*text, app, out);
  return out;
}

// The result points into the map and holds until that entry is erased. It is null for an endpoint
// without a text, or with one that is no longer registered or alive.
const SelectableRegistration* registration_of(const WindowSelectionState& s, const SelectionEndpoint& e) {
  if (!e.selectable) return nullptr;
  auto it = s.selectables.find(e.selectable->id());
  if (it == s.selectables.end() || !it->second.selectable.upgrade()) return nullptr;
  return &it->second;
}

// Endpoints are stored relative to their text's content origin and follow it when it moves. A
// local point 10,5 lies at 110,205 while the origin is 100,200, and at 110,155 once the text has
// scrolled to 100,150.
std::optional<Point> endpoint_window_position(const WindowSelectionState& s, const SelectionEndpoint& e) {
  const auto* reg = registration_of(s, e);
  if (!reg) return std::nullopt;
  Point o = reg->layout->content_origin();
  return Point{o.x + e.local_point.x, o.y + e.local_point.y};
}

SelectionHighlight::End summary(const SelectionEndpoint& e) {
  return {e.kind, e.offset, e.selectable ? e.selectable->id() : EntityId{}, e.local_point};
}

// refresh() calls this for every live text, on each drag move and each registration, so the
// comparison spares unchanged texts an event. The stored substring belonged to the old highlight
// and goes with it.
void set_highlight(const Entity<SelectableTextState>& text, std::optional<SelectionHighlight> h, App& app) {
  (void)app.update(text, [&](SelectableTextState& t, Context<SelectableTextState>& cx) {
    if (t.highlight == h) return;
    t.highlight = h;
    t.selected_substring.reset();
    cx.emit(SelectionHighlightChanged{std::move(h)});
  });
}

// Works out every text's highlight anew; call it after changing the endpoints, the scope or the
// registrations. There is a selection only when text was touched, both ends still have a
// registered text and their window positions differ, so a plain click highlights nothing.
void refresh(WindowSelectionState& s, App& app) {
  prune(s);
  std::optional<Point> a, f;
  if (s.touched_text && s.anchor && s.focus) {
    a = endpoint_window_position(s, *s.anchor);
    f = endpoint_window_position(s, *s.focus);
  }
  bool selected = a && f && (a->x != f->x || a->y != f->y);
  // These point into s.selectables. They stay valid through the loop because prune() has already
  // run and nothing below erases.
  const SelectableRegistration* ra = selected ? registration_of(s, *s.anchor) : nullptr;
  const SelectableRegistration* rf = selected ? registration_of(s, *s.focus) : nullptr;
  for (auto& [id, reg] : s.selectables) {
    auto text = reg.selectable.upgrade();
    if (!text) continue;
    std::optional<SelectionHighlight> h;
    // A text of another scope keeps an empty h, which takes away a highlight it may still have.
    if (ra && rf && reg.layout->scope == s.active_scope) {
      EntityId aid = s.anchor->selectable->id(), fid = s.focus->selectable->id();
      bool same = aid == fid;
      std::uint64_t lo = std::min(ra->layout->order, rf->layout->order);
      std::uint64_t hi = std::max(ra->layout->order, rf->layout->order);
      std::uint64_t order = reg.layout->order;
      bool part = same ? id == aid : ((order >= lo && order <= hi) || id == aid || id == fid);
      if (part) {
        // Roles follow layout order, not the direction of the drag. With the anchor at order 7 and
        // the focus at 3, the focus's text is the start, the anchor's is the end, and a text at 5
        // is whole.
        bool forward = rf->layout->order > ra->layout->order;
        SelectionRole role = SelectionRole::whole;
        if (same) role = SelectionRole::both;
        else if (id == aid) role = forward ? SelectionRole::start : SelectionRole::end;
        else if (id == fid) role = forward ? SelectionRole::end : SelectionRole::start;
        h = SelectionHighlight{summary(*s.anchor), summary(*s.focus), *a, *f, s.pressed, role};
      }
    }
    set_highlight(*text, std::move(h), app);
  }
}

template <class F>
auto with_state(const Entity<WindowSelectionState>& state, App& app, F f) {
  return app.update(state, [&](WindowSelectionState& s, Context<WindowSelectionState>&) { return f(s); });
}

/// Asks the endpoints' texts for byte offsets, outside the state's update so they may read their
/// own entities.
void resolve_endpoints(const Entity<WindowSelectionState>& state, App& app) {
  // The resolvers are copied out together with their points, run with the state released, and
  // their answers written back in a second update.
  std::optional<std::pair<SelectionResolver, Point>> ar, fr;
  (void)app.read(state, [&](const WindowSelectionState& s) {
    if (s.anchor && s.anchor->resolver) ar.emplace(s.anchor->resolver, s.anchor->local_point);
    if (s.focus && s.focus->resolver) fr.emplace(s.focus->resolver, s.focus->local_point);
  });
  if (!ar && !fr) return;
  std::optional<std::size_t> ao = ar ? ar->first(ar->second, app) : std::nullopt;
  std::optional<std::size_t> fo = fr ? fr->first(fr->second, app) : std::nullopt;
  (void)with_state(state, app, [&](WindowSelectionState& s) {
    // The endpoint is checked again because it may have been reset while the resolvers ran. A
    // resolver without an answer stays for the next try. One that answered is dropped, so during a
    // drag a resolved anchor is not asked again, while each new focus brings its own resolver.
    auto apply = [](std::optional<SelectionEndpoint>& e, std::optional<std::size_t> o) {
      if (!e || !o) return;
      e->kind = EndpointKind::resolved;
      e->offset = *o;
      e->resolver = nullptr;
    };
    apply(s.anchor, ao);
    apply(s.focus, fo);
    refresh(s, app);
  });
}

// The handler is copied out and deferred: it runs after the state's update has ended, and the copy
// does not depend on the text still being there.
void schedule_press(const SelectionEndpoint& r, WindowId window, App& app) {
  if (!r.inside || !r.selectable) return;
  auto text = r.selectable->upgrade();
  if (!text) return;
  std::function<void(App&, WindowId)> f;
  (void)app.read(*text, [&](const SelectableTextState& t) { f = t.on_press; });
  if (f) app.defer([f = std::move(f), window](App& a) { f(a, window); });
}

enum class CharClass : std::uint8_t { word, space, line_break, other };
// Setting bit 0x20 folds upper case to lower, so 'Q' (0x51) is tested as 'q' (0x71). All bytes of
// a multi-byte UTF-8 character are 0x80 or above and share a class, so a range never cuts one in
// two.
CharClass class_of(unsigned char c) {
  if (c == '\n' || c == '\r') return CharClass::line_break;
  if (c == ' ' || c == '\t') return CharClass::space;
  if (c >= 0x80 || c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'))
    return CharClass::word;
  return CharClass::other;
}

/// The run of one character class around byte `i` (multi-byte characters count as word bytes).
std::optional<std::pair<std::size_t, std::size_t>> word_range(std::string_view s, std::size_t i) {
  if (s.empty()) return std::nullopt;
  // An index at or past the end takes the last character's run. In "foo bar", 7 becomes 6 and
  // gives 4 to 7, while 3 gives just the space, 3 to 4.
  if (i >= s.size()) i = s.size() - 1;
  CharClass k = class_of(static_cast<unsigned char>(s[i]));
  std::size_t b = i, e = i + 1;
  while (b > 0 && class_of(static_cast<unsigned char>(s[b - 1])) == k) --b;
  while (e < s.size() && class_of(static_cast<unsigned char>(s[e])) == k) ++e;
  return std::pair{b, e};
}

std::pair<std::size_t, std::size_t> line_range(std::string_view s, std::size_t i) {
  i = std::min(i, s.size());
  // The search starts before i, so a newline at i ends its line instead of starting the next; i of
  // 0 is set apart because i - 1 would wrap. In "ab\ncd", 2 gives 0 to 2 and 3 gives 3 to 5. The
  // newline itself is left out.
  std::size_t b = i == 0 ? std::string_view::npos : s.rfind('\n', i - 1);
  b = b == std::string_view::npos ? 0 : b + 1;
  std::size_t e = s.find('\n', i);
  return {b, e == std::string_view::npos ? s.size() : e};
}

// Starts a selection at p or, with shift, moves only the focus and keeps the earlier anchor. The
// capture listener has already reset s.anchor by now, so the earlier one arrives in kept_anchor.
void single_press(WindowSelectionState& s, Point p, bool shift, WindowId window, App& app) {
  std::optional<SelectionEndpoint> candidate;
  if (shift) {
    candidate = std::move(s.kept_anchor);
    // Moving from an optional leaves it engaged, so it is emptied by hand.
    s.kept_anchor.reset();
    if (!candidate) candidate = s.anchor;
  }
  // An anchor whose text is no longer registered has no window position, so the press starts
  // afresh.
  if (candidate && !endpoint_window_position(s, *candidate)) candidate.reset();
  SelectionEndpoint r = hit_test_selectables(s, p, app);
  s.anchor = candidate ? std::move(candidate) : std::optional(r);
  s.focus = r;
  // A press on blank space still starts a drag, but refresh() highlights nothing until the drag
  // passes over text.
  s.touched_text = s.anchor->over_text || r.over_text;
  s.pressed = true;
  schedule_press(r, window, app);
  refresh(s, app);
}

// Selects a word on the second click and a line from the third on. The line under the pointer
// turns x into a byte index, a range is found around it, and its two ends are turned back into x
// positions. If a step has no answer, or the range is empty as on a blank line, the selection
// stays cleared, as the capture listener left it.
void multi_click(WindowSelectionState& s, Point p, int count, WindowId window, App& app) {
  SelectionEndpoint r = hit_test_selectables(s, p, app);
  if (!r.inside || !r.selectable) return;
  auto text = r.selectable->upgrade();
  if (!text) return;
  const auto* reg = registration_of(s, r);
  if (!reg) return;
  std::optional<SelectableLine> line;
  (void)app.read(*text, [&](const SelectableTextState& t) {
    for (const auto& l : t.lines)
      if (l.bounds.contains(p)) {
        line = l;
        break;
      }
  });
  if (!line || !line->index_for_x || !line->x_for_index) return;
  auto i = line->index_for_x(p.x);
  if (!i) return;
  std::optional<std::pair<std::size_t, std::size_t>> range;
  if (count == 2) range = word_range(line->text, *i);
  else range = line_range(line->text, *i);
  if (!range || range->first >= range->second) return;
  auto x0 = line->x_for_index(range->first), x1 = line->x_for_index(range->second);
  if (!x0 || !x1) return;
  Point origin = reg->layout->content_origin();
  // Halfway down the line, so that the points fall within this line and not on the border with a
  // neighbour.
  float y = line->bounds.origin.y + line->bounds.size.height / 2;
  auto end_at = [&](float x) {
    // The ends are given as points with a resolver, just as a drag gives them, so
    // resolve_endpoints() handles both alike.
    SelectionEndpoint e;
    e.selectable = r.selectable;
    e.local_point = {x - origin.x, y - origin.y};
    e.resolver = r.resolver;
    e.inside = e.over_text = true;
    return e;
  };
  s.anchor = end_at(*x0);
  s.focus = end_at(*x1);
  // With no press under way, extend_to() ignores later moves and the word or line stays selected
  // as it is.
  s.pressed = false;
  s.touched_text = true;
  schedule_press(r, window, app);
  refresh(s, app);
}

// Ends the drag but keeps a selection that touched text. kept_anchor goes even when nothing is
// pressed, since it serves a single press.
void release(WindowSelectionState& s, App& app) {
  s.kept_anchor.reset();
  if (!s.pressed) return;
  s.pressed = false;
  if (!s.touched_text) {
    request_autoscroll(s.anchor, std::nullopt, app);
    s.anchor.reset();
    s.focus.reset();
  } else {
    request_autoscroll(s.anchor, std::nullopt, app);
  }
  refresh(s, app);
}

// Moves the focus to p while the button is down. An active drag in the window takes precedence and
// leaves the selection as it is.
void extend_to(const Entity<WindowSelectionState>& state, Point p, Window& window, App& app) {
  if (window.active_drag()) return;
  bool moved = false;
  (void)with_state(state, app, [&](WindowSelectionState& s) {
    if (!s.pressed) return;
    moved = true;
    SelectionEndpoint r = hit_test_selectables(s, p, app);
    // Once set, this stays set for the press: a drag that has crossed text and ends on blank space
    // still selects.
    s.touched_text |= r.over_text;
    s.focus = std::move(r);
    // The text where the press began is the one asked to scroll. The request goes out on every
    // move, with an empty speed away from the edges, so scrolling ends when the pointer comes
    // back.
    if (s.anchor && s.anchor->inside)
      if (const auto* reg = registration_of(s, *s.anchor)) {
        const Bounds& b = reg->layout->bounds;
        request_autoscroll(s.anchor, autoscroll_speed(b.origin.y, b.size.height, p.y), app);
      }
    refresh(s, app);
  });
  // Done after the update, because the resolvers need the state released.
  if (moved) resolve_endpoints(state, app);
}

}  // namespace

// Negative near the top, positive near the bottom, empty in between. Speed starts at the base on
// the zone's border and grows with depth: halfway along the ramp it is the base plus half the
// extra, and past the ramp it stays at the base plus the whole extra. In a text too low for two
// separate zones, the bottom one wins because it is tested first.
std::optional<float> autoscroll_speed(float top, float height, float y) {
  auto ramp = [](float into) {
    return kAutoscrollBaseSpeed + kAutoscrollExtraSpeed * std::min(into / kAutoscrollRamp, 1.0f);
  };
  float bottom_zone = top + height - kAutoscrollEdge;
  if (y > bottom_zone) return ramp(y - bottom_zone);
  if (y < top + kAutoscrollEdge) return -ramp(top + kAutoscrollEdge - y);
  return std::nullopt;
}

std::optional<Entity<WindowSelectionState>> window_selection_state(WindowId window, App& app) {
  auto* reg = app.try_global<SelectionStateRegistry>();
  if (!reg) return std::nullopt;
  auto it = reg->states.find(window);
  if (it == reg->states.end()) return std::nullopt;
  return it->second.upgrade();
}

// The registry keeps only a weak handle, so the caller has to hold the returned one for the state
// to last.
Entity<WindowSelectionState> ensure_window_selection_state(WindowId window, App& app) {
  if (auto s = window_selection_state(window, app)) return *s;
  WindowSelectionState value;
  if (auto* pending = app.try_global<PendingTextSelectionScopes>()) {
    // A scope asked for early is used once and removed, so it cannot carry over to a later state
    // of the same window.
    if (auto it = pending->scopes.find(window); it != pending->scopes.end()) {
      value.active_scope = it->second;
      pending->scopes.erase(it);
    }
  }
  auto state = app.insert_entity(std::move(value));
  // The window's closing releases the state: its texts lose their highlights.
  auto weak = state.downgrade();
  app.observe_release(state, [window, weak](WindowSelectionState& s, App& a) {
    ClearListeners listeners = clear_selection(s, a);
    if (auto* reg = a.try_global<SelectionStateRegistry>()) {
      auto it = reg->states.find(window);
      // Another state may already be registered for this window, so only an entry that still
      // refers to this one is erased.
      if (it != reg->states.end() && it->second == weak) reg->states.erase(it);
    }
    // Deferred because the state is still being released at this point.
    if (!listeners.empty()) a.defer([listeners = std::move(listeners)](App& b) { call_listeners(listeners, b); });
  }).detach();
  app.default_global<SelectionStateRegistry>().states.insert_or_assign(window, state.downgrade());
  return state;
}

void register_selectable_text(SelectableLayout layout, const Entity<SelectableTextState>& selectable,
                              WindowId window, App& app) {
  // A scope set by the caller is overwritten: the innermost scope being drawn counts, and 0 means
  // none.
  layout.scope = 0;
  if (auto* stacks = app.try_global<TextSelectionScopeStacks>())
    if (auto it = stacks->stacks.find(window); it != stacks->stacks.end() && !it->second.empty())
      layout.scope = it->second.back();
  auto state = window_selection_state(window, app);
  if (!state) return;
  auto shared = std::make_shared<const SelectableLayout>(std::move(layout));
  (void)with_state(*state, app, [&](WindowSelectionState& s) {
    prune(s);
    // Registering a text again replaces its layout, and the current generation marks it as seen
    // for the next sweep. The refresh that follows is needed because window positions depend on
    // the layout just stored.
    s.selectables.insert_or_assign(selectable.id(),
                                   SelectableRegistration{selectable.downgrade(), std::move(shared), s.generation});
    refresh(s, app);
  });
}

void clear_window_selection(WindowId window, App& app) {
  auto state = window_selection_state(window, app);
  if (!state) return;
  auto listeners = with_state(*state, app, [&](WindowSelectionState& s) { return clear_selection(s, app); });
  if (listeners) call_listeners(*listeners, app);
}

// Gathers the pieces first and sorts them by layout order, since the map has none. Copy providers
// run after the reads have ended, because they take the App. Pieces of nothing but whitespace are
// left out: "a", "  " and "b" give "a\nb".
std::string selected_text(WindowId window, App& app) {
  auto state = window_selection_state(window, app);
  if (!state) return {};
  struct Piece {
    std::string text;
    std::uint64_t order;
    std::function<std::string(App&)> provider;
  };
  std::vector<Piece> pieces;
  (void)app.read(*state, [&](const WindowSelectionState& s) {
    for (const auto& [id, reg] : s.selectables) {
      auto text = reg.selectable.upgrade();
      if (!text) continue;
      (void)app.read(*text, [&](const SelectableTextState& t) {
        if (!t.highlight && !t.wholly_selected) return;
        // Without a substring, the text's whole content is taken.
        pieces.push_back({t.selected_substring.value_or(t.text), reg.layout->order, t.copy_text});
      });
    }
  });
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.order < b.order; });
  std::string out;
  for (auto& p : pieces) {
    if (p.provider) p.text = p.provider(app);
    if (p.text.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    if (!out.empty()) out += '\n';
    out += p.text;
  }
  return out;
}

// Trims whitespace at both ends but leaves it inside. With nothing else to copy, it returns false
// and the clipboard keeps its content.
bool copy_window_selection(WindowId window, App& app) {
  std::string text = selected_text(window, app);
  auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return false;
  auto e = text.find_last_not_of(" \t\r\n");
  app.write_to_clipboard({text.substr(b, e - b + 1), std::nullopt});
  return true;
}

void end_selection_press(WindowId window, App& app) {
  if (auto state = window_selection_state(window, app))
    (void)with_state(*state, app, [&](WindowSelectionState& s) { release(s, app); });
}

// Counts from 1, since 0 stands for no scope. A failed exchange loads the current value into id,
// so the limit is checked again on every try and the counter cannot wrap round to identifiers
// already given out.
SelectionScopeId next_selection_scope_id() {
  static std::atomic<SelectionScopeId> counter{1};
  SelectionScopeId id = counter.load();
  do {
    if (id == std::numeric_limits<SelectionScopeId>::max()) {
      std::fprintf(stderr, "text selection scope identifiers exhausted\n");
      std::abort();
    }
  } while (!counter.compare_exchange_weak(id, id + 1));
  return id;
}

// Pair each push with a pop: texts registered for the window in between take this scope, and
// nested scopes stack.
void push_selection_scope(WindowId window, SelectionScopeId scope, App& app) {
  app.default_global<TextSelectionScopeStacks>().stacks[window].push_back(scope);
}

void pop_selection_scope(WindowId window, App& app) {
  auto* stacks = app.try_global<TextSelectionScopeStacks>();
  if (!stacks) return;
  auto it = stacks->stacks.find(window);
  if (it == stacks->stacks.end()) return;
  if (!it->second.empty()) it->second.pop_back();
  // An empty stack is removed, so no entry stays behind once the outermost scope is popped.
  if (it->second.empty()) stacks->stacks.erase(it);
}

// A new scope clears the selection, whose endpoints lie in texts of the old one; setting the same
// scope again leaves it alone.
void set_active_selection_scope(SelectionScopeId scope, WindowId window, App& app) {
  auto state = window_selection_state(window, app);
  if (!state) {
    app.default_global<PendingTextSelectionScopes>().scopes.insert_or_assign(window, scope);
    return;
  }
  auto listeners = with_state(*state, app, [&](WindowSelectionState& s) {
    ClearListeners out;
    if (s.active_scope == scope) return out;
    out = clear_selection(s, app);
    s.active_scope = scope;
    refresh(s, app);
    return out;
  });
  if (listeners) call_listeners(*listeners, app);
}

// Picks the text for a point among the live ones in the active scope: the smallest that contains
// it, else the one whose top is nearest above, else the topmost. With texts at 10 to 30 and 50 to
// 70, a point at 40 goes to the first, and so does one at 5. Equal candidates are settled by lower
// order, so the map's order plays no part.
SelectionEndpoint hit_test_selectables(const WindowSelectionState& s, Point p, App& app) {
  const SelectableRegistration* inside = nullptr;
  const SelectableRegistration* above = nullptr;
  const SelectableRegistration* first = nullptr;
  for (const auto& [id, reg] : s.selectables) {
    if (!reg.selectable.upgrade() || reg.layout->scope != s.active_scope) continue;
    const SelectableLayout& l = *reg.layout;
    auto area = [](const SelectableLayout& x) { return x.bounds.size.width * x.bounds.size.height; };
    if (l.bounds.contains(p)) {
      // Where texts are nested, the smaller area is the inner one, so it wins over what surrounds
      // it.
      if (!inside || area(l) < area(*inside->layout) ||
          (area(l) == area(*inside->layout) && l.order < inside->layout->order))
        inside = &reg;
    }
    float top = l.bounds.origin.y;
    if (top <= p.y) {
      float best = above ? above->layout->bounds.origin.y : 0;
      if (!above || top > best || (top == best && l.order < above->layout->order)) above = &reg;
    }
    if (!first || top < first->layout->bounds.origin.y ||
        (top == first->layout->bounds.origin.y && l.order < first->layout->order))
      first = &reg;
  }
  const SelectableRegistration* chosen = inside ? inside : above ? above : first;
  SelectionEndpoint e;
  e.local_point = p;
  // With no candidate, the endpoint has no text and its point stays in window coordinates.
  if (!chosen) return e;
  Point o = chosen->layout->content_origin();
  e.selectable = chosen->selectable;
  e.local_point = {p.x - o.x, p.y - o.y};
  e.inside = chosen == inside;
  if (auto text = chosen->selectable.upgrade())
    (void)app.read(*text, [&](const SelectableTextState& t) { e.resolver = t.resolver; });
  // Narrower than inside: the point must lie on one of the text's lines, not just within its box.
  if (e.inside)
    e.over_text = std::any_of(chosen->layout->lines.begin(), chosen->layout->lines.end(),
                              [&](const Bounds& b) { return b.contains(p); });
  return e;
}

// Drops the texts not registered since the last sweep. A text registered at generation 5 survives
// the sweep at 5, which then raises the number to 6; unless it registers again, the next sweep
// finds 5 against 6 and drops it.
void sweep_selectables(WindowId window, App& app) {
  auto state = window_selection_state(window, app);
  if (!state) return;
  auto listeners = with_state(*state, app, [&](WindowSelectionState& s) {
    ClearListeners out;
    std::vector<WeakEntity<SelectableTextState>> gone;
    std::erase_if(s.selectables, [&](const auto& kv) {
      if (kv.second.generation == s.generation) return false;
      gone.push_back(kv.second.selectable);
      return true;
    });
    // The dropped texts are out of the map, where refresh() no longer reaches them, so their
    // highlights are cleared here.
    for (const auto& g : gone)
      if (auto text = g.upgrade()) clear_highlight(*text, app, out);
    refresh(s, app);
    ++s.generation;
    return out;
  });
  if (listeners) call_listeners(*listeners, app);
}

// Call this once for each frame of the window. The holders keep the state alive from frame to
// frame, while the listeners below hold it weakly, so closing the window can release it.
Element text_selection(Window& window, App& app, Element content) {
  WindowId id = window.id();
  auto& holders = app.default_global<SelectionStateHolders>();
  auto it = holders.states.find(id);
  Entity<WindowSelectionState> state =
      it != holders.states.end() ? it->second : ensure_window_selection_state(id, app);
  holders.states.insert_or_assign(id, state);
  app.default_global<SelectionStateRegistry>().states.insert_or_assign(id, state.downgrade());
  if (!holders.watching_closes) {
    holders.watching_closes = true;
    app.on_window_closed([](App& a, WindowId closed) {
      if (auto* h = a.try_global<SelectionStateHolders>()) h->states.erase(closed);
    }).detach();
  }
  // Marks the border between frames. A second call before the texts have registered again would
  // drop them all.
  sweep_selectables(id, app);

  auto weak = state.downgrade();
  // Window-wide: the capture phase reaches every listener wherever the pointer is.
  Element root = std::move(content);
  // Clears the old selection wherever the press lands, even if a text then stops the event.
  root.capture_mouse_down([weak](const MouseDownEvent& e, DispatchPhase, EventContext& cx) {
        if (e.button != MouseButton::left) return;
        auto state = weak.upgrade();
        if (!state) return;
        auto listeners = with_state(*state, cx.app(), [&](WindowSelectionState& s) {
          request_autoscroll(s.anchor, std::nullopt, cx.app());
          // Saved before the reset so that a shift press can extend from it. clear_selection()
          // would drop it as well, so the steps are written out here.
          s.kept_anchor = e.modifiers.shift && s.anchor ? s.anchor : std::nullopt;
          s.anchor.reset();
          s.focus.reset();
          s.pressed = s.touched_text = false;
          prune(s);
          ClearListeners out;
          for (auto& [id, reg] : s.selectables)
            if (auto text = reg.selectable.upgrade()) clear_highlight(*text, cx.app(), out);
          return out;
        });
        if (listeners) call_listeners(*listeners, cx.app());
      })
      // The bubble phase reaches this last: a text element that takes the press stops it first.
      .on_mouse_down(MouseButton::left,
                     [weak](const MouseDownEvent& e, EventContext& cx) {
                       auto state = weak.upgrade();
                       if (!state || e.click_count <= 0) return;
                       WindowId w = cx.window().id();
                       (void)with_state(*state, cx.app(), [&](WindowSelectionState& s) {
                         // Shift extends the selection whatever the click count, so a quick second
                         // shift click does not select a word.
                         if (e.click_count == 1 || e.modifiers.shift)
                           single_press(s, e.position, e.modifiers.shift, w, cx.app());
                         else
                           multi_click(s, e.position, e.click_count, w, cx.app());
                       });
                       resolve_endpoints(*state, cx.app());
                     })
;
  auto& on = root.on();
  on.mouse_move.push_back([weak](const MouseMoveEvent& e, DispatchPhase ph, EventContext& cx) {
    // The listener gets both phases; acting on one keeps it to a single run per event.
    if (ph != DispatchPhase::capture) return;
    if (auto state = weak.upgrade()) extend_to(*state, e.position, cx.window(), cx.app());
  });
  on.scroll_wheel.push_back([weak](const ScrollWheelEvent& e, DispatchPhase ph, EventContext& cx) {
    if (ph != DispatchPhase::capture) return;
    auto state = weak.upgrade();
    if (!state) return;
    // The wheel can move text under a pointer that stands still, so the focus is worked out again
    // from the mouse position, or from the event's own if the window has none.
    extend_to(*state, cx.window().mouse_position().value_or(e.position), cx.window(), cx.app());
  });
  on.mouse_up.push_back([weak](const MouseUpEvent&, DispatchPhase ph, EventContext& cx) {
    // Taken in the capture phase, so the drag ends even if an element further in stops the event.
    if (ph != DispatchPhase::capture) return;
    if (auto state = weak.upgrade())
      (void)with_state(*state, cx.app(), [&](WindowSelectionState& s) { release(s, cx.app()); });
  });
  return root;
}

}  // namespace olva::ui
