#pragma once
// A window as the application sees it: its placement (through the backend), its rem size, scale
// and zoom, whether it needs drawing, and its root view.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "ui/clock.h"
#include "ui/entity.h"
#include "ui/input.h"
#include "ui/platform.h"
#include "ui/window_options.h"

namespace olva::ui {

class App;
class Frame;
class ElementStates;

class Window {
 public:
  Window(WindowId id, WindowOptions options, std::unique_ptr<PlatformWindow> native)
      : id_(id), options_(std::move(options)), native_(std::move(native)) {
    if (options_.titlebar) title_ = options_.titlebar->title;
  }

  WindowId id() const { return id_; }
  const WindowOptions& options() const { return options_; }
  /// The bounds the window has now.
  Bounds bounds() const { return native_->bounds(); }
  /// The bounds to remember: for a maximized or full-screen window, those it returns to.
  WindowBounds window_bounds() const { return native_->window_bounds(); }
  bool is_maximized() const { return window_bounds().state == WindowBounds::State::maximized; }
  std::optional<DisplayId> display() const { return native_->display(); }
  float scale_factor() const { return native_->scale_factor(); }
  bool custom_titlebar() const { return options_.titlebar && options_.titlebar->custom; }
  WindowBackground background() const { return options_.background; }
  std::optional<Size> min_size() const { return options_.min_size; }

  const std::string& title() const { return title_; }
  void set_title(std::string title) {
    title_ = std::move(title);
    native_->set_title(title_);
  }
  void set_bounds(Bounds bounds) { native_->set_bounds(bounds); }

  /// The size of one rem in pixels before zoom (16 by default).
  float rem_size() const { return rem_size_; }
  void set_rem_size(float px) {
    if (px > 0 && px != rem_size_) {
      rem_size_ = px;
      refresh();
    }
  }
  /// The window's zoom, 0.5 to 2.0; rem sizes scale with it.
  float zoom() const { return zoom_; }
  void set_zoom(float zoom) {
    float z = std::clamp(zoom, kMinZoom, kMaxZoom);
    if (z != zoom_) {
      zoom_ = z;
      refresh();
    }
  }
  /// One rem as drawn: the rem size times the zoom.
  float effective_rem_size() const { return rem_size_ * zoom_; }
  static constexpr float kMinZoom = 0.5f;
  static constexpr float kMaxZoom = 2.0f;

  bool is_active() const { return active_; }
  void activate() { native_->activate(); }

  /// Asks for a redraw on the next turn.
  void refresh() {
    if (!dirty_) requested_at_ = std::nullopt;
    dirty_ = true;
  }
  bool needs_draw() const { return dirty_; }
  std::uint64_t frames_drawn() const { return frames_; }
  /// The last frame drawn from the root view's elements: layout, display list and hitboxes (none
  /// before the first, or for a view that returns no elements).
  const Frame* frame() const { return frame_.get(); }
  /// State the window's elements keep across frames, by id path.
  ElementStates& element_states();
  /// Closes the window once the current update has ended.
  void remove_window() { close_requested_ = true; }
  bool closing() const { return close_requested_; }

  const AnyEntity& root_view() const { return root_; }
  PlatformWindow& native() { return *native_; }

  // --- focus (see input.h) ---

  std::optional<FocusId> focused() const { return input_.focused; }
  /// Focuses `handle`; its elements' focus-change listeners hear of it once the window has drawn.
  void focus(const FocusHandle& handle) {
    if (input_.focused != handle.id()) {
      input_.focused = handle.id();
      input_.pending.clear();
      refresh();
    }
  }
  /// Nothing in the window has focus.
  void blur() {
    if (input_.focused) {
      input_.focused.reset();
      refresh();
    }
  }
  bool is_focused(const FocusHandle& handle) const { return input_.focused == handle.id(); }
  /// `handle` or an element inside one that tracks it is focused (in the last frame).
  bool contains_focused(const FocusHandle& handle) const;
  /// Moves focus to the next (previous) tab stop of the last frame, by tab index then tree order.
  void focus_next();
  void focus_previous();
  /// The key contexts from the root to the focused element (to the root alone when nothing is).
  std::vector<KeyContext> context_path() const;
  /// The focused element's input handler (the nearest on its path), for typed text and the IME.
  std::shared_ptr<InputHandler> input_handler() const;

  // --- keys and the pointer ---

  /// The keys of a chord typed so far.
  const std::vector<Keystroke>& pending_keystrokes() const { return input_.pending; }
  struct KeystrokeEvent {
    Keystroke keystroke;
    std::vector<KeyContext> context_path;
    bool synthetic = false;  // dispatched again by the program, not typed
  };
  /// `f` sees each keystroke first; returning true takes it from the keymap and the elements.
  /// Synthetic keystrokes (dispatched again by an interceptor) are shown too, marked.
  void intercept_keystrokes(std::function<bool(const KeystrokeEvent&, App&)> f) {
    input_.interceptors.push_back(std::move(f));
  }
  std::optional<Point> mouse_position() const { return input_.pointer; }
  /// What is being dragged, if a drag is on.
  const DragPayload* active_drag() const { return input_.drag ? &*input_.drag : nullptr; }
  /// The cursor the pointer shows over the last frame.
  CursorStyle cursor() const;

 private:
  friend class App;
  struct Pressed {
    MouseDownEvent event;
    std::vector<std::string> paths;  // the hitboxes pressed, topmost first ("" for those without ids)
    std::vector<std::shared_ptr<const ElementListeners>> listeners;
  };
  struct InputState {
    std::optional<FocusId> focused;
    std::vector<FocusId> last_focus_path;
    std::vector<Keystroke> pending;
    std::uint64_t pending_generation = 0;
    std::vector<std::function<bool(const KeystrokeEvent&, App&)>> interceptors;
    std::optional<Point> pointer;
    std::optional<Pressed> pressed;
    std::shared_ptr<const ElementListeners> captured;
    Bounds captured_bounds;
    std::optional<DragPayload> drag;
    std::vector<std::string> hovered;  // id paths (or listener addresses) under the pointer
    bool animation_timer = false;      // a redraw for a running animation is due
  };
  InputState input_;
  WindowId id_;
  WindowOptions options_;
  std::unique_ptr<PlatformWindow> native_;
  std::string title_;
  AnyEntity root_;
  float rem_size_ = 16;
  float zoom_ = 1;
  bool active_ = false;
  bool dirty_ = true;
  std::optional<Instant> requested_at_;
  std::uint64_t frames_ = 0;
  std::shared_ptr<const Frame> frame_;
  std::shared_ptr<ElementStates> states_;
  bool close_requested_ = false;
  bool leased_ = false;
};

/// A window of any root view.
class AnyWindowHandle {
 public:
  AnyWindowHandle() = default;
  explicit AnyWindowHandle(WindowId id) : id_(id) {}
  WindowId id() const { return id_; }
  friend bool operator==(AnyWindowHandle, AnyWindowHandle) = default;

 private:
  WindowId id_ = 0;
};

/// A window whose root view is a V.
template <class V>
class WindowHandle {
 public:
  WindowHandle() = default;
  explicit WindowHandle(WindowId id) : id_(id) {}
  WindowId id() const { return id_; }
  AnyWindowHandle any() const { return AnyWindowHandle(id_); }
  operator AnyWindowHandle() const { return any(); }
  /// Runs `f(V&, Window&, Context<V>&)` on the root view; "window not found" once it has closed.
  template <class F>
  auto update(App& app, F f) const;
  /// The root view; "window not found" once the window has closed.
  auto root(App& app) const;

 private:
  WindowId id_ = 0;
};

}  // namespace olva::ui
