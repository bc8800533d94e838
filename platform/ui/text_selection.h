#pragma once
// Window-wide text selection: a window shows many separately laid-out texts, and the person selects
// across them as if they were one document. Each window has one `WindowSelectionState`; every
// selectable text registers its layout with it each frame (`register_selectable_text`), stamped
// with the selection scope it was drawn in and numbered in paint order. The state decides which
// part of each text is selected and sends each its `SelectionHighlight`; texts own their layout
// and painting. `text_selection(...)`, on the root element of the window's view,
// turns presses, moves, wheels and releases into the selection, and asks the anchor's text to
// scroll when the pointer is held near its top or bottom edge.
//
// Layers (dialogs, sheets) get scope ids so a selection never runs from a dialog into the page
// behind it: only texts of the window's active scope take part.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ui/app.h"
#include "ui/element.h"

namespace olva::ui {

using SelectionScopeId = std::uint64_t;  // 0: the window's main content

struct SelectableTextState;

/// Turns a point relative to a text's content origin into a byte offset of its text.
using SelectionResolver = std::function<std::optional<std::size_t>(Point local, App&)>;

enum class EndpointKind : std::uint8_t { unresolved, resolved };

struct SelectionEndpoint {
  EndpointKind kind = EndpointKind::unresolved;
  std::size_t offset = 0;  // when resolved
  std::optional<WeakEntity<SelectableTextState>> selectable;
  Point local_point;  // relative to the text's content origin; the window point when no text was hit
  SelectionResolver resolver;  // dropped once resolved
  bool inside = false;     // inside the text's bounds, not just the nearest text
  bool over_text = false;  // on one of its line rectangles
};

/// What a text registers at each frame: where its lines are, in window coordinates.
struct SelectableLayout {
  std::vector<Bounds> lines;
  Bounds bounds;
  Point content_offset;  // added to the bounds origin: the origin local points count from
  SelectionScopeId scope = 0;  // set by registration
  std::uint64_t order = 0;     // paint order in the window's frame; later is larger
  Point content_origin() const {
    return {bounds.origin.x + content_offset.x, bounds.origin.y + content_offset.y};
  }
};

enum class SelectionRole : std::uint8_t {
  both,   // both ends lie in this text
  end,    // selected from its start up to its endpoint
  start,  // selected from its endpoint to its end
  whole,  // lies between the two ends
};

/// What the window selection tells one text to show.
struct SelectionHighlight {
  struct End {
    EndpointKind kind = EndpointKind::unresolved;
    std::size_t offset = 0;
    EntityId selectable;
    Point local_point;
    friend bool operator==(const End&, const End&) = default;
  };
  End anchor;
  End focus;
  Point anchor_position;  // window coordinates
  Point focus_position;
  bool pressed = false;
  SelectionRole role = SelectionRole::both;
  friend bool operator==(const SelectionHighlight&, const SelectionHighlight&) = default;
};

/// A laid-out line of a selectable text, for word and line selection by double and triple click.
struct SelectableLine {
  std::string text;
  Bounds bounds;  // window coordinates
  /// The byte index at window x, and the window x of a byte index.
  std::function<std::optional<std::size_t>(float x)> index_for_x;
  std::function<std::optional<float>(std::size_t index)> x_for_index;
};

/// The selection side of one selectable text, kept by the element that shows it.
struct SelectableTextState {
  std::optional<SelectionHighlight> highlight;
  std::string text;
  std::vector<SelectableLine> lines;
  /// What the text worked out as selected for the current highlight; dropped when it changes.
  std::optional<std::string> selected_substring;
  std::function<void(App&, WindowId)> on_press;
  std::function<void(App&)> on_clear;
  /// Replaces the text's part in a copy (for instance its Markdown form).
  std::function<std::string(App&)> copy_text;
  SelectionResolver resolver;
  bool wholly_selected = false;
};

/// Events a `SelectableTextState` emits to the element that shows it.
struct SelectionHighlightChanged {
  std::optional<SelectionHighlight> highlight;
};
struct SelectionCleared {};
/// Scroll the text's container: pixels per 16 ms tick, negative upwards; none stops.
struct SelectionAutoscroll {
  std::optional<float> speed;
};

struct SelectableRegistration {
  WeakEntity<SelectableTextState> selectable;
  std::shared_ptr<const SelectableLayout> layout;
  std::uint64_t generation = 0;
};

/// One per window.
struct WindowSelectionState {
  std::optional<SelectionEndpoint> anchor;
  std::optional<SelectionEndpoint> focus;
  std::optional<SelectionEndpoint> kept_anchor;  // a shift-press's anchor between its two phases
  std::unordered_map<EntityId, SelectableRegistration> selectables;
  SelectionScopeId active_scope = 0;
  std::uint64_t generation = 0;  // advanced by each sweep of texts no longer drawn
  bool pressed = false;
  bool touched_text = false;  // the press reached actual text; else its release leaves nothing
};

// --- the autoscroll speed near a text's edges ---

inline constexpr float kAutoscrollEdge = 16;
inline constexpr float kAutoscrollRamp = 96;
inline constexpr float kAutoscrollBaseSpeed = 12;
inline constexpr float kAutoscrollExtraSpeed = 52;
/// The speed for a pointer at window y over a text whose bounds run from `top` for `height`.
std::optional<float> autoscroll_speed(float top, float height, float y);

// --- the window's state ---

/// The live state of the window, or none; never creates one.
std::optional<Entity<WindowSelectionState>> window_selection_state(WindowId window, App& app);
/// The state of the window, made when missing (with the scope asked for before it existed).
Entity<WindowSelectionState> ensure_window_selection_state(WindowId window, App& app);
/// Called by a selectable text each frame with where it was drawn; dropped when the window has no
/// selection state. The layout's scope is the innermost scope being drawn.
void register_selectable_text(SelectableLayout layout, const Entity<SelectableTextState>& selectable,
                              WindowId window, App& app);
/// Clears the window's selection and then tells the texts' clear listeners.
void clear_window_selection(WindowId window, App& app);
/// The selected text of the window, pieces in paint order joined by line breaks; blank pieces are
/// left out. Empty when nothing is selected.
std::string selected_text(WindowId window, App& app);
/// The copy action of a window: the selected text, trimmed, to the clipboard. False (and the
/// clipboard untouched) when nothing but white space is selected, so the action can go on.
bool copy_window_selection(WindowId window, App& app);
/// Ends the window selection's press: for text elements that consume their own release.
void end_selection_press(WindowId window, App& app);

// --- scopes ---

/// A new scope id (never 0, never reused).
SelectionScopeId next_selection_scope_id();
/// Texts registered between a push and its pop carry the innermost scope.
void push_selection_scope(WindowId window, SelectionScopeId scope, App& app);
void pop_selection_scope(WindowId window, App& app);
/// Makes `scope` the window's active scope, clearing the selection when it changes.
void set_active_selection_scope(SelectionScopeId scope, WindowId window, App& app);

// --- pointer gestures ---

/// The text under or nearest to window point `p`.
SelectionEndpoint hit_test_selectables(const WindowSelectionState& state, Point p, App& app);
/// Drops the texts not registered since the last sweep; the window's root calls it once a frame
/// (`text_selection` does), before its texts register again.
void sweep_selectables(WindowId window, App& app);
/// The window's selection on its root element `root`: binds the state (made on first use), sweeps
/// texts no longer drawn, and listens to the pointer over the whole window. Elements that handle
/// a press on their own text stop its propagation, and the selection starts nothing.
Element text_selection(Window& window, App& app, Element root);

}  // namespace olva::ui
