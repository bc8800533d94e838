#pragma once
// The edits of the layout document's spaces, tabs and panes: closing, selecting, splitting, adding,
// swapping, resizing and moving. Each works on the caller's document and either succeeds or leaves
// it as it was.
// Spaces and tabs are addressed by position, panes by id; "the first" is in document order
// (spaces in order, tabs in order, a tab's panes depth first, `first` before `second`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "wexel/geometry.h"
#include "wexel/layout.h"

namespace olva::wexel {

/// Removes tab `tab` of space `space` (the space too when it was its last tab) and gives it back.
std::expected<Tab, LayoutEditError> close_tab_in_layout(Document& document, std::size_t space, std::size_t tab);
/// Removes space `space`; an index past the end does nothing.
void remove_space_in_layout(Document& document, std::size_t space);
/// Makes `tab_id` the space's active tab and the space the focused one (the id is not checked).
std::expected<void, LayoutEditError> select_tab_in_layout(Document& document, std::size_t space, std::string_view tab_id);
/// Focuses `pane_id` in tab `tab` of space `space` and selects that tab.
std::expected<void, LayoutEditError> select_tab_at(Document& document, std::size_t space, std::size_t tab,
                                                   std::string_view pane_id);
/// Closes the pane's tab when the pane is its whole tree; none (and no change) when it shares it.
std::expected<std::optional<Tab>, LayoutEditError> close_tab_of_pane(Document& document, std::string_view pane_id);
/// Takes the pane out of its tab (its sibling takes the split's place; a pane alone closes its
/// tab); gives the removed leaf.
std::expected<LayoutPane, LayoutEditError> close_pane_in_layout(Document& document, std::string_view pane_id);
/// Splits the first leaf with this id into it and `leaf` (second when `new_second`); gives the
/// leaf back when no leaf has the id.
std::optional<LayoutPane> split_pane_in_tree(Node& tree, std::string_view pane_id, SplitDirection direction,
                                             bool new_second, float ratio, LayoutPane leaf);

/// What a new pane is to hold.
struct PaneContent {
  std::optional<std::string> label;
  Shows shows;
};

/// The side of the target pane a new pane goes to.
enum class Placement : std::uint8_t { Left = 0, Right = 1, Above = 2, Below = 3 };

/// The ids an addition made or used: space, tab, pane.
using AddedIds = std::tuple<std::string, std::string, std::string>;

/// A new space with one tab holding the new pane, appended last.
std::expected<AddedIds, LayoutEditError> add_space(Document& document, std::optional<std::string> space_label,
                                                   PaneContent content, bool keep_focus);
/// A new tab holding the new pane, appended to the space.
std::expected<AddedIds, LayoutEditError> add_tab(Document& document, std::string_view space_id,
                                                 std::optional<std::string> tab_label, PaneContent content,
                                                 bool keep_focus);
/// The new pane split off beside the target; gives its id.
std::expected<std::string, LayoutEditError> add_pane_beside(Document& document, std::string_view target_pane_id,
                                                            Placement placement, float ratio, PaneContent content,
                                                            bool keep_focus);
/// What a pane shows once its terminal has started.
Shows running_shows(const PaneProgram& program, const Terminal& terminal);

/// Sets the label of the first tab with this id.
std::expected<void, LayoutEditError> set_tab_label(Document& document, std::string_view tab_id,
                                                   std::optional<std::string> label);
/// Flips the tab's zoom; gives the new value.
std::expected<bool, LayoutEditError> toggle_tab_zoom(Document& document, std::string_view tab_id);
/// Sets the ratio of the split at `path` (false: first, true: second) in the tab's tree.
std::expected<void, LayoutEditError> set_split_ratio(Document& document, std::string_view tab_id,
                                                     const std::vector<bool>& path, float ratio);
/// Binds the space to a folder, or unbinds it.
std::expected<void, LayoutEditError> set_space_folder(Document& document, std::string_view space_id,
                                                      std::optional<std::string> folder);

/// Exchanges the places of two panes, in one tab or across two (across tabs, a tab whose focus
/// named one of them then names the other). The first id is looked for first.
std::expected<void, LayoutEditError> swap_panes(Document& document, std::string_view first, std::string_view second);
/// Moves the divider of the nearest split above the pane that lies along `side` (side by side for
/// left and right, stacked for up and down): `amount` more to the first half for right and down,
/// less for left and up (an amount that is not finite moves nothing). False when no such split.
std::expected<bool, LayoutEditError> resize_pane(Document& document, std::string_view pane_id, Side side, float amount);
/// Moves the tab to the end of another space, or of a new space when none is named, and selects
/// it there; its old space goes when the tab was its last.
std::expected<void, LayoutEditError> move_tab_to_space(Document& document, std::string_view tab_id,
                                                       std::optional<std::string> space_id);
/// Takes the pane out of its place and splits it off beside `target` (half and half), focused
/// there.
std::expected<void, LayoutEditError> move_pane_beside(Document& document, std::string_view pane_id,
                                                      std::string_view target, Placement placement);

}  // namespace olva::wexel
