#pragma once
// A window as the application sees it: its placement (through the backend), its rem size, scale
// and zoom, whether it needs drawing, and its root view.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "ui/clock.h"
#include "ui/entity.h"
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

 private:
  friend class App;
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
