#pragma once
// What the framework asks of a windowing backend. The headless backend (headless.h) simulates it
// for tests and for machines with no display.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "ui/input.h"
#include "ui/window_options.h"

namespace olva::ui {

class Frame;

/// A system edit command a menu item also stands for.
enum class MenuRole { none, undo, redo, cut, copy, paste, select_all };

/// One item of an application menu: an action by its registered name, or a separator.
struct MenuItem {
  std::string text;    // empty for a separator
  std::string action;  // registered action name ("olva::Quit")
  MenuRole role = MenuRole::none;
  bool separator() const { return text.empty() && action.empty(); }
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct Menu {
  std::string name;
  std::vector<MenuItem> items;
  friend bool operator==(const Menu&, const Menu&) = default;
};

/// What a backend window reports to the framework (on the UI thread).
struct PlatformWindowEvents {
  std::function<void()> bounds_changed;
  std::function<void(bool active)> active_changed;
  std::function<void()> close_requested;
  /// Mouse, wheel, keys and dropped files.
  std::function<void(const InputEvent&)> input;
};

/// One window of the backend.
class PlatformWindow {
 public:
  virtual ~PlatformWindow() = default;
  virtual WindowBounds window_bounds() const = 0;
  /// The bounds the window has now (the restorable ones only differ when maximized).
  virtual Bounds bounds() const = 0;
  virtual std::optional<DisplayId> display() const = 0;
  virtual float scale_factor() const = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void set_bounds(Bounds bounds) = 0;
  virtual void activate() = 0;
  virtual void set_events(PlatformWindowEvents events) = 0;
  /// Puts the window away; no event follows.
  virtual void close() = 0;
  /// Shows a drawn frame (a windowed backend rasterises its display list and puts it on screen).
  virtual void present(const Frame& frame) { (void)frame; }
};

/// The backend: displays, windows and application services.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::vector<Display> displays() const = 0;
  virtual std::optional<DisplayId> primary_display() const = 0;
  /// Opens a window with resolved bounds on a resolved display.
  virtual base::Result<std::unique_ptr<PlatformWindow>> open_window(WindowId id, const WindowOptions& options,
                                                                    WindowBounds bounds,
                                                                    std::optional<DisplayId> display) = 0;
  /// The window of this application that the system has active, if any.
  virtual std::optional<WindowId> active_window() const = 0;
  virtual void set_app_id(const std::string& id, const std::string& name) = 0;
  virtual void set_menus(std::vector<Menu> menus) = 0;
  virtual void activate(bool ignoring_other_apps) = 0;
  /// The application is ending: the backend lets its event loop go.
  virtual void quit() = 0;
  /// Collects what the system has for the application (input, window changes) without waiting.
  virtual void pump() {}
  virtual void write_to_clipboard(const ClipboardItem& item) = 0;
  virtual std::optional<ClipboardItem> read_from_clipboard() const = 0;
};

}  // namespace olva::ui
