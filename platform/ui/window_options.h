#pragma once
// What a window is opened with, and the displays it can open on.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "ui/geometry.h"

namespace olva::ui {

/// The framework's id of a window, unique in the process.
using WindowId = std::uint64_t;

/// The platform's id of a connected display.
struct DisplayId {
  std::uint32_t value = 0;
  friend bool operator==(DisplayId, DisplayId) = default;
};

/// The stable 16-byte identifier a display keeps across runs (what a remembered placement names).
using DisplayUuid = std::array<std::uint8_t, 16>;

/// A connected display.
struct Display {
  DisplayId id;
  std::optional<DisplayUuid> uuid;  // none when the platform cannot read it
  Bounds bounds;
  float scale_factor = 1;
};

/// A window's placement as the platform restores it: for a maximized or full-screen window the
/// bounds are those it returns to.
struct WindowBounds {
  enum class State { windowed, maximized, fullscreen };
  State state = State::windowed;
  Bounds bounds;
  friend bool operator==(const WindowBounds&, const WindowBounds&) = default;
};

/// How the window's background is composed with what lies behind it.
enum class WindowBackground { opaque, transparent, blurred };

/// The title bar: with `custom` the application draws its own and the platform's is hidden.
struct TitlebarOptions {
  std::string title;
  bool custom = false;
};

/// Options of a new window.
struct WindowOptions {
  std::optional<WindowBounds> bounds;  // none: the default size, centred on the display
  std::optional<DisplayId> display;    // none, or not connected: the primary display
  std::optional<TitlebarOptions> titlebar;
  WindowBackground background = WindowBackground::opaque;
  std::optional<Size> min_size;
  bool focus = true;
  bool show = true;
};

/// The size of a window opened without bounds.
inline constexpr Size kDefaultWindowSize{1024, 700};

}  // namespace olva::ui
