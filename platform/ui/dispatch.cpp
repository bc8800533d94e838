// Input dispatch over a window's last frame: the pointer through its hitboxes, keys through the
// keymap and the focused element's path, and focus (see input.h for the order).
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ui/app.h"
#include "ui/frame.h"

namespace olva::ui {
namespace {

/// How far a press must move before it becomes a drag.
constexpr float kDragThreshold = 3;

/// What identifies an element across frames: its id path, or else its listeners (the same only
/// within one frame).
std::string identity(const Hitbox& h) {
  // An element without an id that is redrawn with new listeners counts as a different one, so
  // hover and clicks carry over a redraw only by id path.
  if (!h.id_path.empty()) return h.id_path;
  char buf[32];
  std::snprintf(buf, sizeof buf, "@%p", static_cast<const void*>(h.listeners.get()));
  return buf;
}

/// The hitboxes back to front (the capture phase's order).
std::vector<const Hitbox*> back_to_front(const Frame& f) {
  // The pointers lead into `f.hitboxes`, so the result must not outlive the frame.
  std::vector<const Hitbox*> order;
  for (const Hitbox& h : f.hitboxes)
    if (h.listeners) order.push_back(&h);
  // Layer decides before order: layer 0, order 9 comes before layer 1, order 2. Ties keep the
  // frame's own sequence.
  std::stable_sort(order.begin(), order.end(), [](const Hitbox* a, const Hitbox* b) {
    if (a->layer != b->layer) return a->layer < b->layer;
    return a->order < b->order;
  });
  return order;
}

// Offers the event to one kind of listener in two passes. Capture visits each listening hitbox of
// the frame, under the pointer or not, which is how an element learns of a press outside it.
// Bubble visits only the hit ones, topmost first. A listener is called in both passes and must
// check the phase itself.
template <class E>
void run_phases(const Frame& f, const E& event, Point position,
                std::vector<Listener<E>> ElementListeners::*member, EventContext& cx) {
  auto hits = f.hit_test(position);
  auto hovered = [&](const Hitbox* h) { return std::find(hits.begin(), hits.end(), h) != hits.end(); };
  for (const Hitbox* h : back_to_front(f)) {
    for (const auto& l : (*h->listeners).*member) {
      cx.set_listener(h->bounds, hovered(h));
      l(event, DispatchPhase::capture, cx);
      // Stopping here also skips the whole bubble pass.
      if (!cx.propagating()) return;
    }
  }
  for (const Hitbox* h : hits) {
    if (!h->listeners) continue;
    for (const auto& l : (*h->listeners).*member) {
      cx.set_listener(h->bounds, true);
      l(event, DispatchPhase::bubble, cx);
      if (!cx.propagating()) return;
    }
  }
}

// Shift is left out because shifted keys still type text.
bool has_modifier_for_command(const Modifiers& m) { return m.control || m.platform || m.alt; }

}  // namespace

// --- the window's focus ---

bool Window::contains_focused(const FocusHandle& handle) const {
  if (!input_.focused || !frame_) return false;
  auto focused = frame_->node_of_focus(*input_.focused);
  if (!focused) return false;
  // The path includes the focused node itself, so a handle contains its own focus as well as that
  // of its descendants.
  for (std::size_t n : frame_->path_to(*focused)) {
    const auto& l = frame_->key_nodes[n].listeners;
    if (l->focus && l->focus->id() == handle.id()) return true;
  }
  return false;
}

namespace {
// Sorted by tab index, with equal indices in key node order: indices 0, 1, 0 give the first, the
// third, then the second. Key nodes must have listeners, which are read here without a check.
std::vector<FocusHandle> tab_stops(const Frame& f) {
  std::vector<FocusHandle> stops;
  for (const KeyNode& n : f.key_nodes)
    if (n.listeners->focus && n.listeners->focus->is_tab_stop()) stops.push_back(*n.listeners->focus);
  std::stable_sort(stops.begin(), stops.end(),
                   [](const FocusHandle& a, const FocusHandle& b) { return a.get_tab_index() < b.get_tab_index(); });
  return stops;
}
}  // namespace

void Window::focus_next() {
  if (!frame_) return;
  auto stops = tab_stops(*frame_);
  if (stops.empty()) return;
  // With no focus, or focus on something that is no tab stop, nothing matches and the first stop
  // is taken. With stops A, B, C, focus on C also wraps to A.
  auto at = std::find_if(stops.begin(), stops.end(), [&](const FocusHandle& h) { return input_.focused == h.id(); });
  focus(at == stops.end() || at + 1 == stops.end() ? stops.front() : *(at + 1));
}

void Window::focus_previous() {
  if (!frame_) return;
  auto stops = tab_stops(*frame_);
  if (stops.empty()) return;
  // The mirror of `focus_next`: from A, or from no stop at all, it goes to C.
  auto at = std::find_if(stops.begin(), stops.end(), [&](const FocusHandle& h) { return input_.focused == h.id(); });
  focus(at == stops.end() || at == stops.begin() ? stops.back() : *(at - 1));
}

namespace {
/// The key nodes keys go through: from the root to the focused element, or the first root node.
std::vector<std::size_t> key_path(const Frame& f, std::optional<FocusId> focused) {
  // A focused element that is not in this frame falls through to the first key node, so bindings
  // there keep working. The path is empty only when the frame has no key nodes.
  if (focused)
    if (auto n = f.node_of_focus(*focused)) return f.path_to(*n);
  if (f.key_nodes.empty()) return {};
  return {0};
}

// Outermost first. Nodes without a context are skipped, so positions here do not line up with
// those in `path`.
std::vector<KeyContext> contexts_of(const Frame& f, const std::vector<std::size_t>& path) {
  std::vector<KeyContext> out;
  for (std::size_t n : path)
    if (const auto& c = f.key_nodes[n].listeners->key_context) out.push_back(*c);
  return out;
}
}  // namespace

std::vector<KeyContext> Window::context_path() const {
  if (!frame_) return {};
  return contexts_of(*frame_, key_path(*frame_, input_.focused));
}

std::shared_ptr<InputHandler> Window::input_handler() const {
  if (!frame_ || !input_.focused) return nullptr;
  auto path = key_path(*frame_, input_.focused);
  // Searches from the focused node outwards, so an ancestor's handler serves a focused child that
  // has none.
  for (auto it = path.rbegin(); it != path.rend(); ++it)
    if (const auto& h = frame_->key_nodes[*it].listeners->input) return h;
  return nullptr;
}

CursorStyle Window::cursor() const {
  if (!frame_ || !input_.pointer) return CursorStyle::arrow;
  return frame_->cursor_at(*input_.pointer);
}

// --- dispatch ---

void App::dispatch_input(WindowId id, const InputEvent& event) {
  update_app([&](App&) {
    WindowEntry* e = find_window(id);
    // Input for a closed window, or one with no frame yet, is dropped.
    if (!e || !e->window.frame_) return;
    if (const auto* key = std::get_if<KeyDownEvent>(&event)) {
      dispatch_key(*e, key->keystroke, false, key->is_held);
      return;
    }
    if (const auto* up = std::get_if<KeyUpEvent>(&event)) {
      auto frame = e->window.frame_;
      EventContext cx(*this, e->window);
      auto path = key_path(*frame, e->window.input_.focused);
      // Key releases only bubble. Propagation is checked between nodes, so the listeners of one
      // node all run even if the first stops the event.
      for (auto it = path.rbegin(); it != path.rend() && cx.propagating(); ++it)
        for (const auto& l : frame->key_nodes[*it].listeners->key_up) l(*up, DispatchPhase::bubble, cx);
      return;
    }
    dispatch_mouse(*e, event);
  });
}

void App::dispatch_keystroke(WindowId id, const Keystroke& keystroke, bool synthetic) {
  update_app([&](App&) {
    if (WindowEntry* e = find_window(id); e && e->window.frame_) dispatch_key(*e, keystroke, synthetic, false);
  });
}

bool App::perform_action(const AnyAction& action, std::optional<WindowId> window) {
  return update_app([&](App&) {
    // Without a window the active one is used. Once a window with a frame is found, the answer of
    // `dispatch_action` is final, since that already tries the application's handlers; the lookup
    // below serves only when there is no such window.
    if (!window)
      if (auto active = active_window()) window = active->id();
    if (window)
      if (WindowEntry* e = find_window(*window); e && e->window.frame_) return dispatch_action(*e, action);
    auto h = action_handlers_.find(action.type());
    if (h == action_handlers_.end()) return false;
    auto handler = h->second;
    handler(action, *this);
    return true;
  });
}

base::Result<void> App::perform_menu_action(std::string_view name) {
  auto action = actions().build(name);
  if (!action) return std::unexpected(action.error());
  // An unknown name fails with the error of `build`; a known action that nobody handles becomes
  // not_found.
  if (!perform_action(*action))
    return std::unexpected(base::Error(base::ErrorKind::not_found, "nothing takes the action " + std::string(name) + " here"));
  return {};
}

// Each branch handles one kind of event and returns. A press leaves `pressed`, and perhaps
// `captured`, in the window's input state; moves may turn the press into a drag; the release
// consumes all three.
void App::dispatch_mouse(WindowEntry& e, const InputEvent& event) {
  Window& w = e.window;
  auto& in = w.input_;
  auto frame = w.frame_;  // kept while listeners run, whatever they redraw
  EventContext cx(*this, w);

  if (const auto* down = std::get_if<MouseDownEvent>(&event)) {
    in.pointer = down->position;
    // Listeners run before the focus change below, so that they can prevent it.
    run_phases(*frame, *down, down->position, &ElementListeners::mouse_down, cx);
    auto hits = frame->hit_test(down->position);
    for (const Hitbox* h : hits) {
      if (!h->listeners) continue;
      // A press on a focusable element focuses it, unless a listener kept the default.
      if (!cx.default_prevented() && down->button == MouseButton::left && h->key_node >= 0) {
        bool focused = false;
        // Climbs from the hit's key node to the nearest ancestor with a focus handle; a negative
        // parent ends the climb. If this chain has none, the next hitbox below is tried.
        for (std::int32_t n = h->key_node; n >= 0; n = frame->key_nodes[static_cast<std::size_t>(n)].parent) {
          const auto& l = frame->key_nodes[static_cast<std::size_t>(n)].listeners;
          if (l->focus) {
            w.focus(*l->focus);
            focused = true;
            break;
          }
        }
        if (focused) break;
      }
    }
    // Recorded even when a listener stopped the press. Hitboxes without listeners are included, so
    // entries of `listeners` may be null.
    Window::Pressed p{*down, {}, {}};
    for (const Hitbox* h : hits) {
      p.paths.push_back(identity(*h));
      p.listeners.push_back(h->listeners);
    }
    in.pressed = std::move(p);
    if (cx.wants_capture()) {
      // Capture goes to the topmost listening element under the press.
      for (const Hitbox* h : hits)
        if (h->listeners) {
          in.captured = h->listeners;
          // The bounds stay those of the press; later moves and the release are tested against
          // them even if the element has moved since.
          in.captured_bounds = h->bounds;
          break;
        }
    }
    return;
  }

  if (const auto* up = std::get_if<MouseUpEvent>(&event)) {
    in.pointer = up->position;
    auto pressed = std::move(in.pressed);
    // Moving out of an optional leaves it engaged, so it is reset by hand. This comes before any
    // listener runs, so the press is over whichever way this branch returns.
    in.pressed.reset();
    // A captured release goes to the capturing element alone, wherever the pointer is; it makes
    // neither a drop nor a click.
    if (auto captured = std::move(in.captured)) {
      in.captured.reset();
      for (const auto& l : captured->mouse_up) {
        cx.set_listener(in.captured_bounds, in.captured_bounds.contains(up->position));
        l(*up, DispatchPhase::bubble, cx);
      }
      return;
    }
    // The release of a drag only looks for a drop target: mouse_up and click listeners do not run.
    // The topmost element that accepts the payload's type takes it, and with none the payload is
    // discarded. The refresh lets drag-over styles go.
    if (in.drag) {
      DragPayload payload = std::move(*in.drag);
      in.drag.reset();
      w.refresh();
      for (const Hitbox* h : frame->hit_test(up->position)) {
        if (!h->listeners) continue;
        for (const auto& d : h->listeners->drop)
          if (d.type == payload.type) {
            cx.set_listener(h->bounds, true);
            d.fn(payload, cx);
            return;
          }
      }
      return;
    }
    run_phases(*frame, *up, up->position, &ElementListeners::mouse_up, cx);
    // A mouse_up listener that stops the event also cancels the click, and so does releasing
    // another button than the one pressed.
    if (!cx.propagating() || !pressed || pressed->event.button != up->button) return;
    ClickEvent click{pressed->event, *up};
    click.up.click_count = pressed->event.click_count;
    for (const Hitbox* h : frame->hit_test(up->position)) {
      if (!h->listeners || h->listeners->click.empty()) continue;
      // The element must have been under the press too. A press over "a" and "a/b" released over
      // "a" alone clicks only "a".
      if (std::find(pressed->paths.begin(), pressed->paths.end(), identity(*h)) == pressed->paths.end()) continue;
      for (const auto& l : h->listeners->click) {
        cx.set_listener(h->bounds, true);
        l(click, cx);
      }
      if (!cx.propagating()) break;
    }
    return;
  }

  if (const auto* move = std::get_if<MouseMoveEvent>(&event)) {
    in.pointer = move->position;
    // While captured, other elements get no moves, no drag can start and hover stays as it was.
    if (in.captured) {
      auto captured = in.captured;
      for (const auto& l : captured->mouse_move) {
        cx.set_listener(in.captured_bounds, in.captured_bounds.contains(move->position));
        l(*move, DispatchPhase::bubble, cx);
      }
      return;
    }
    if (in.pressed && !in.drag && move->pressed_button == MouseButton::left) {
      Point from = in.pressed->event.position;
      // The distance is a straight line from the press: a move by (2, 2) is about 2.83 and not yet
      // a drag, a move by (3, 0) is one. The topmost pressed element with a drag source supplies
      // the payload.
      if (std::hypot(move->position.x - from.x, move->position.y - from.y) >= kDragThreshold) {
        for (const auto& l : in.pressed->listeners)
          if (l && l->drag) {
            in.drag = l->drag();
            in.pressed->paths.clear();  // a drag is no click
            break;
          }
      }
    }
    if (in.drag) w.refresh();  // drag-over styles follow the pointer
    run_phases(*frame, *move, move->position, &ElementListeners::mouse_move, cx);
    // Hover: elements the pointer entered or left.
    std::vector<std::string> now;
    bool restyle = false;
    // Compares with the hits of the last move. If "a" and "b" were hovered and now "b" and "c"
    // are, "c" hears true here, "a" hears false in the loop below, and "b" hears nothing.
    for (const Hitbox* h : frame->hit_test(move->position)) {
      if (!h->listeners) continue;
      now.push_back(identity(*h));
      bool was = std::find(in.hovered.begin(), in.hovered.end(), now.back()) != in.hovered.end();
      if (!was) {
        restyle |= !h->listeners->styles.empty();
        for (const auto& l : h->listeners->hover) {
          cx.set_listener(h->bounds, true);
          l(true, cx);
        }
      }
    }
    // Elements just left are not among the hits, so the whole frame is searched. One that is gone
    // from the frame gets no leave call.
    for (const Hitbox& h : frame->hitboxes) {
      if (!h.listeners) continue;
      std::string key = identity(h);
      bool was = std::find(in.hovered.begin(), in.hovered.end(), key) != in.hovered.end();
      bool is = std::find(now.begin(), now.end(), key) != now.end();
      if (was && !is) {
        restyle |= !h.listeners->styles.empty();
        for (const auto& l : h.listeners->hover) {
          cx.set_listener(h.bounds, false);
          l(false, cx);
        }
      }
    }
    // Replaced only after both loops, which need the old set.
    in.hovered = std::move(now);
    if (restyle) w.refresh();
    return;
  }

  if (const auto* exit = std::get_if<MouseExitEvent>(&event)) {
    for (const Hitbox& h : frame->hitboxes) {
      if (!h.listeners) continue;
      if (std::find(in.hovered.begin(), in.hovered.end(), identity(h)) == in.hovered.end()) continue;
      for (const auto& l : h.listeners->hover) {
        cx.set_listener(h.bounds, false);
        l(false, cx);
      }
      if (!h.listeners->styles.empty()) w.refresh();
    }
    // With the set empty, the next move into the window enters its elements anew.
    in.hovered.clear();
    in.pointer.reset();
    (void)exit;
    return;
  }

  if (const auto* wheel = std::get_if<ScrollWheelEvent>(&event)) {
    in.pointer = wheel->position;
    run_phases(*frame, *wheel, wheel->position, &ElementListeners::scroll_wheel, cx);
    // A listener that stops the event or prevents the default keeps the built-in scrolling from
    // running.
    if (!cx.propagating() || cx.default_prevented()) return;
    // The innermost scrolling element that can still move takes the wheel.
    Point px = wheel->delta.pixels(w.effective_rem_size() * 1.25f);
    for (const Hitbox* h : frame->hit_test(wheel->position)) {
      if (!h->listeners || !h->listeners->scroll) continue;
      // This is a copy, so the offset has to live in state that copies of a handle share. The
      // delta is negated to become a change of offset.
      ScrollHandle handle = *h->listeners->scroll;
      if (handle.scroll_by({-px.x, -px.y})) {
        w.refresh();
        return;
      }
    }
    return;
  }

  if (const auto* drop = std::get_if<FileDropEvent>(&event)) {
    in.pointer = drop->position;
    // Only the topmost element with a file_drop listener is told, whatever the kind of the event.
    for (const Hitbox* h : frame->hit_test(drop->position)) {
      if (!h->listeners || !h->listeners->file_drop) continue;
      cx.set_listener(h->bounds, true);
      h->listeners->file_drop(*drop, cx);
      break;
    }
    if (drop->kind == FileDropEvent::Kind::exited || drop->kind == FileDropEvent::Kind::dropped) in.pointer.reset();
    return;
  }
}

// Returns whether anything handled the action. Capture runs from the root down through all
// matching listeners; bubble then runs from the focused node up and ends at the first match, so a
// second bubble listener for the same action on one node does not run.
bool App::dispatch_action(WindowEntry& e, const AnyAction& action) {
  auto frame = e.window.frame_;
  auto path = key_path(*frame, e.window.input_.focused);
  EventContext cx(*this, e.window);
  bool handled = false;
  for (std::size_t n : path) {
    const KeyNode& node = frame->key_nodes[n];
    for (const auto& l : node.listeners->actions) {
      if (l.type != action.type() || l.phase != DispatchPhase::capture) continue;
      cx.set_listener(node.bounds, false);
      l.fn(action, cx);
      handled = true;
      if (!cx.propagating()) return true;
    }
  }
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const KeyNode& node = frame->key_nodes[*it];
    for (const auto& l : node.listeners->actions) {
      if (l.type != action.type() || l.phase != DispatchPhase::bubble) continue;
      cx.set_listener(node.bounds, false);
      l.fn(action, cx);
      return true;  // the nearest handler takes it
    }
  }
  // A capture listener that let the action pass still counts, and the application's handler is
  // then not called.
  if (handled) return true;
  // No element took it: the application's own handler, if it has one.
  auto h = action_handlers_.find(action.type());
  if (h == action_handlers_.end()) return false;
  auto handler = h->second;  // it may add handlers
  handler(action, *this);
  return true;
}

// A key passes through stages, each of which may end it: interceptors, the keymap with any
// unfinished chord, key_down listeners in capture and bubble, and last text input.
void App::dispatch_key(WindowEntry& e, const Keystroke& keystroke, bool synthetic, bool is_held) {
  Window& w = e.window;
  auto& in = w.input_;
  auto frame = w.frame_;
  // Taken before interceptors and actions run, so one that moves the focus does not change the
  // path of this key's listeners.
  auto path = key_path(*frame, in.focused);
  auto contexts = contexts_of(*frame, path);

  Window::KeystrokeEvent seen{keystroke, contexts, synthetic};
  auto interceptors = in.interceptors;  // one may add another
  for (auto& f : interceptors)
    if (f(seen, *this)) return;

  // After a pending ctrl-k, pressing ctrl-s is matched as the sequence ctrl-k ctrl-s.
  std::vector<Keystroke> typed = in.pending;
  typed.push_back(keystroke);
  const Keymap* km = try_global<Keymap>();
  KeyMatch m = km ? km->match(typed, contexts) : KeyMatch{};
  if (!m.action && !m.pending && typed.size() > 1) {
    // The chord went nowhere: a binding of the keys before runs, and the new key counts on its own.
    std::vector<Keystroke> before = std::move(in.pending);
    in.pending.clear();
    // A new generation makes the timer of the abandoned chord do nothing when it fires.
    ++in.pending_generation;
    if (auto earlier = km->match(before, contexts).action) dispatch_action(e, *earlier);
    typed = {keystroke};
    // The key that broke the chord may match a binding or begin another chord itself.
    m = km->match(typed, contexts);
  }
  if (m.pending) {
    in.pending = typed;
    std::uint64_t generation = ++in.pending_generation;
    // A binding of the keys so far runs when no next key comes in time.
    std::optional<AnyAction> fallback = m.action;
    // The key stops here for now: key_down listeners and text input do not see it while the chord
    // is open.
    fg_.detach(wait_for_chord(weak_from_this(), w.id(), generation, std::move(fallback), fg_.timer(kChordTimeout)));
    return;
  }
  in.pending.clear();
  ++in.pending_generation;
  // An action that nobody handles does not use up the key, which goes on to the listeners and may
  // still type text.
  if (m.action && dispatch_action(e, *m.action)) return;

  KeyDownEvent down{keystroke, is_held};
  EventContext cx(*this, w);
  for (std::size_t n : path) {
    for (const auto& l : frame->key_nodes[n].listeners->key_down) {
      cx.set_listener(frame->key_nodes[n].bounds, false);
      l(down, DispatchPhase::capture, cx);
      if (!cx.propagating()) return;
    }
  }
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    for (const auto& l : frame->key_nodes[*it].listeners->key_down) {
      cx.set_listener(frame->key_nodes[*it].bounds, false);
      l(down, DispatchPhase::bubble, cx);
      if (!cx.propagating()) return;
    }
  }
  if (cx.default_prevented() || !keystroke.key_char || has_modifier_for_command(keystroke.modifiers)) return;
  // Looked up afresh, so the text goes to whatever has the focus after the listeners ran.
  if (auto handler = w.input_handler()) {
    handler->replace_text_in_range(std::nullopt, *keystroke.key_char);
    w.refresh();
  }
}

// Holds the application weakly, so a waiting chord does not keep it alive, and looks the window up
// again by id because it may have closed meanwhile.
Task<void> App::wait_for_chord(std::weak_ptr<App> weak, WindowId id, std::uint64_t generation,
                               std::optional<AnyAction> fallback, Task<void> wait) {
  co_await std::move(wait);
  auto app = weak.lock();
  if (!app) co_return;
  app->update_app([&](App& a) {
    WindowEntry* entry = a.find_window(id);
    // Any key that reached the keymap since then has raised the generation, so only the newest
    // chord can time out.
    if (!entry || entry->window.input_.pending_generation != generation || entry->window.input_.pending.empty())
      return;
    entry->window.input_.pending.clear();
    if (fallback && entry->window.frame_) a.dispatch_action(*entry, *fallback);
  });
}

// Compares the focus handles from the root to the focused element with those of the last call. If
// the focused element is not in the frame the path is empty, which reports a loss of focus.
void App::fire_focus_changes(WindowEntry& e) {
  Window& w = e.window;
  auto frame = w.frame_;
  std::vector<FocusId> now;
  if (w.input_.focused)
    if (auto n = frame->node_of_focus(*w.input_.focused))
      for (std::size_t k : frame->path_to(*n))
        if (const auto& f = frame->key_nodes[k].listeners->focus) now.push_back(f->id());
  if (now == w.input_.last_focus_path) return;
  FocusEvent event{std::move(w.input_.last_focus_path), now};
  // Stored before the listeners run, so a nested call compares with the new path and does not
  // report the same change again.
  w.input_.last_focus_path = std::move(now);
  EventContext cx(*this, w);
  // Listeners all over the frame are told, on the path or not; the event carries both paths for
  // them to compare.
  for (const KeyNode& n : frame->key_nodes)
    for (const auto& l : n.listeners->focus_change) {
      cx.set_listener(n.bounds, false);
      l(event, cx);
    }
}

}  // namespace olva::ui
