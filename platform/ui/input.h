#pragma once
// Input: the events a backend hands a window, the handles views keep (focus, scroll), what an
// element listens for, and the text input protocol an editor answers for the IME.
//
// Mouse events go in two phases over the hitboxes of the last frame: capture, back to front over
// every listener (mouse-down-outside listens there), then bubble, from the topmost hitbox under
// the pointer down, until a listener stops propagation. Keys go to the focused element's path:
// the keymap turns them into an action in the path's key contexts, which is offered to
// `capture_action` listeners root first and then to `on_action` listeners from the focused
// element up; keys no binding takes go to key-down listeners, then as text to the focused input.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <variant>
#include <vector>

#include "ui/geometry.h"
#include "ui/keymap.h"
#include "ui/style.h"

namespace olva::ui {

class App;
class Window;

enum class MouseButton : std::uint8_t { left, right, middle, back, forward };
enum class DispatchPhase : std::uint8_t { capture, bubble };

struct MouseDownEvent {
  MouseButton button = MouseButton::left;
  Point position;
  Modifiers modifiers;
  int click_count = 1;
};
struct MouseUpEvent {
  MouseButton button = MouseButton::left;
  Point position;
  Modifiers modifiers;
  int click_count = 1;
};
struct MouseMoveEvent {
  Point position;
  std::optional<MouseButton> pressed_button;
  Modifiers modifiers;
};
/// The pointer left the window.
struct MouseExitEvent {
  Point position;
};
/// A wheel or touchpad turn: lines (a wheel's notches) or pixels (a touchpad). SDL has no touch
/// phase, so pixel deltas count as "moved".
struct ScrollDelta {
  enum class Unit : std::uint8_t { lines, pixels } unit = Unit::lines;
  Point delta;  // positive y scrolls the content down (towards its top)
  /// In pixels, with lines of `line_height`.
  Point pixels(float line_height) const {
    return unit == Unit::pixels ? delta : Point{delta.x * line_height, delta.y * line_height};
  }
};
enum class TouchPhase : std::uint8_t { started, moved, ended };
struct ScrollWheelEvent {
  Point position;
  ScrollDelta delta;
  Modifiers modifiers;
  TouchPhase touch_phase = TouchPhase::moved;
};
struct KeyDownEvent {
  Keystroke keystroke;
  bool is_held = false;
};
struct KeyUpEvent {
  Keystroke keystroke;
};
/// Files from the system hovering over or dropped on the window.
struct FileDropEvent {
  enum class Kind : std::uint8_t { entered, moved, dropped, exited } kind = Kind::entered;
  Point position;
  std::vector<std::string> paths;
};

using InputEvent = std::variant<MouseDownEvent, MouseUpEvent, MouseMoveEvent, MouseExitEvent, ScrollWheelEvent,
                                KeyDownEvent, KeyUpEvent, FileDropEvent>;

/// A click: a press and a release on the same element.
struct ClickEvent {
  MouseDownEvent down;
  MouseUpEvent up;
};

// --- handles ---

using FocusId = std::uint64_t;

/// What a view keeps to be focusable: elements that `track_focus` it take keys when it is focused.
class FocusHandle {
 public:
  FocusHandle() : state_(std::make_shared<State>()) { state_->id = ++next_id(); }
  FocusId id() const { return state_->id; }
  /// Tab moves through tab stops by tab index, then in tree order.
  FocusHandle& tab_index(int index) {
    state_->tab_index = index;
    return *this;
  }
  FocusHandle& tab_stop(bool stop) {
    state_->tab_stop = stop;
    return *this;
  }
  int get_tab_index() const { return state_->tab_index; }
  bool is_tab_stop() const { return state_->tab_stop; }
  friend bool operator==(const FocusHandle& a, const FocusHandle& b) { return a.id() == b.id(); }

 private:
  struct State {
    FocusId id = 0;
    int tab_index = 0;
    bool tab_stop = false;
  };
  static std::atomic<FocusId>& next_id() {
    static std::atomic<FocusId> n{0};
    return n;
  }
  std::shared_ptr<State> state_;
};

/// The focus moved: the focus handles from the root down to what was and what is focused.
struct FocusEvent {
  std::vector<FocusId> previous_path;
  std::vector<FocusId> current_path;
  bool entered(FocusId id) const;
  bool left(FocusId id) const;
};

/// The scroll position of a scrolling element, kept by its view across frames. The frame that
/// lays the element out records its viewport and content sizes here.
class ScrollHandle {
 public:
  ScrollHandle() : state_(std::make_shared<State>()) {}
  Point offset() const { return state_->offset; }
  /// Scrolls to `offset`, kept within the content.
  void set_offset(Point offset) const;
  /// Scrolls by `delta`; false when it did not move (already at that edge).
  bool scroll_by(Point delta) const;
  Size viewport() const { return state_->viewport; }
  Size content() const { return state_->content; }
  Point max_offset() const;
  /// Scrolls the least distance that shows `bounds` (in the content's coordinates).
  void scroll_to_show(Bounds bounds) const;
  /// Rows of a uniform list: scrolls so that row `index` of `height` shows.
  void scroll_to_item(std::size_t index, float height) const {
    scroll_to_show({{0, static_cast<float>(index) * height}, {0, height}});
  }
  bool operator==(const ScrollHandle& o) const { return state_ == o.state_; }

 private:
  friend class FrameBuilder;
  struct State {
    Point offset;
    Size viewport;
    Size content;
  };
  std::shared_ptr<State> state_;
};

// --- the text input protocol ---

/// A range of UTF-16 code units, as the IME counts.
struct Utf16Range {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - start; }
  friend bool operator==(const Utf16Range&, const Utf16Range&) = default;
};
/// The UTF-16 offset of a UTF-8 byte offset in `text`, and back.
std::size_t utf16_offset(std::string_view text, std::size_t byte_offset);
std::size_t utf8_offset(std::string_view text, std::size_t utf16_offset);

/// What an editable element answers for the IME and for typed text.
class InputHandler {
 public:
  virtual ~InputHandler() = default;
  virtual std::string text_for_range(Utf16Range range) = 0;
  virtual Utf16Range selected_range() = 0;
  virtual std::optional<Utf16Range> marked_range() = 0;
  /// Replaces `range` (none: the marked text, else the selection) with `text`, unmarking.
  virtual void replace_text_in_range(std::optional<Utf16Range> range, std::string_view text) = 0;
  /// Replaces as above and marks the new text as being composed, selecting `selected` in it.
  virtual void replace_and_mark_text_in_range(std::optional<Utf16Range> range, std::string_view text,
                                              std::optional<Utf16Range> selected) = 0;
  virtual void unmark_text() = 0;
  /// Where `range` is drawn (window coordinates), for the IME's candidate window.
  virtual std::optional<Bounds> bounds_for_range(Utf16Range range) = 0;
  /// The text index under `point` (window coordinates).
  virtual std::optional<std::size_t> index_for_point(Point point) = 0;
};

// --- clipboard ---

struct ClipboardItem {
  std::string text;
  /// What the program attaches for its own pastes (JSON), lost on a paste from elsewhere.
  std::optional<std::string> metadata;
  friend bool operator==(const ClipboardItem&, const ClipboardItem&) = default;
};

// --- what elements listen for ---

/// Handed to listeners: the application, the window, and the dispatch's controls.
class EventContext {
 public:
  EventContext(App& app, Window& window) : app_(app), window_(window) {}
  App& app() { return app_; }
  Window& window() { return window_; }
  /// No later listener (in this phase or the next) gets the event.
  void stop_propagation() { propagate_ = false; }
  bool propagating() const { return propagate_; }
  /// Asks later listeners, and the default behaviour, to leave the event alone.
  void prevent_default() { default_prevented_ = true; }
  bool default_prevented() const { return default_prevented_; }
  /// Keeps sending the pointer's moves and release to this listener's element, even outside it
  /// or the window, until the button is released.
  void capture_pointer() { capture_ = true; }
  bool wants_capture() const { return capture_; }
  /// The element whose listener runs: its bounds and whether the pointer is over it (not
  /// hidden by an occluding element).
  Bounds bounds() const { return bounds_; }
  bool hovered() const { return hovered_; }
  void set_listener(Bounds bounds, bool hovered) {
    bounds_ = bounds;
    hovered_ = hovered;
    capture_ = false;
  }

 private:
  App& app_;
  Window& window_;
  Bounds bounds_;
  bool hovered_ = false;
  bool propagate_ = true;
  bool default_prevented_ = false;
  bool capture_ = false;
};

/// What is dragged: a typed value, and what follows the pointer.
struct DragPayload {
  std::shared_ptr<const void> value;
  std::type_index type = typeid(void);
  template <class T>
  static DragPayload of(T value) {
    return {std::make_shared<const T>(std::move(value)), typeid(T)};
  }
  template <class T>
  const T* as() const {
    return type == std::type_index(typeid(T)) ? static_cast<const T*>(value.get()) : nullptr;
  }
};

template <class E>
using Listener = std::function<void(const E&, DispatchPhase, EventContext&)>;

struct ElementListeners {
  std::vector<Listener<MouseDownEvent>> mouse_down;
  std::vector<Listener<MouseUpEvent>> mouse_up;
  std::vector<Listener<MouseMoveEvent>> mouse_move;
  std::vector<Listener<ScrollWheelEvent>> scroll_wheel;
  std::vector<std::function<void(const ClickEvent&, EventContext&)>> click;
  std::vector<std::function<void(bool hovered, EventContext&)>> hover;
  std::vector<Listener<KeyDownEvent>> key_down;
  std::vector<Listener<KeyUpEvent>> key_up;
  struct ActionListener {
    std::type_index type = typeid(void);
    DispatchPhase phase = DispatchPhase::bubble;
    std::function<void(const AnyAction&, EventContext&)> fn;
  };
  std::vector<ActionListener> actions;
  std::vector<std::function<void(const FocusEvent&, EventContext&)>> focus_change;
  // dragging and dropping
  std::function<DragPayload()> drag;
  struct DropListener {
    std::type_index type = typeid(void);
    std::function<void(const DragPayload&, EventContext&)> fn;
  };
  std::vector<DropListener> drop;
  std::function<void(const FileDropEvent&, EventContext&)> file_drop;
  struct StyleRefinement {
    std::optional<std::type_index> drag_type;  // none: hover
    std::function<void(Style&)> refine;
  };
  std::vector<StyleRefinement> styles;
  // keys and focus
  std::optional<KeyContext> key_context;
  std::optional<FocusHandle> focus;
  std::shared_ptr<InputHandler> input;
  std::optional<ScrollHandle> scroll;
  /// The content height a virtual list stands for (its rows are not all there).
  std::optional<float> scroll_content_height;
};

}  // namespace olva::ui
