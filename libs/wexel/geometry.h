#pragma once
// A tab's panes laid out in whole cells, and the computed layout of one tab as the pane protocol
// carries it: each pane's rectangle as fractions of the tab's area, its cells, its focus and its
// neighbours; each split's place in the tree, ratio and area.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wexel/layout.h"

namespace olva::wexel {

/// A rectangle in whole cells; every sum saturates at 65535.
struct CellRect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t w = 0;
  std::uint16_t h = 0;
  friend bool operator==(const CellRect&, const CellRect&) = default;
};

/// A pane leaf laid out.
struct PanePlacement {
  std::string pane_id;
  CellRect rect;
  bool focused = false;
};

/// A split laid out: its path from the root (false: first, true: second), its whole area (both
/// halves and the one-cell bar between them), its stored ratio and direction.
struct SplitPlacement {
  std::vector<bool> path;
  CellRect rect;
  float ratio = 0.5f;
  SplitDirection direction = SplitDirection::right;
};

/// The fewest cells the tree needs along `direction`.
std::uint16_t min_extent(const Node& node, SplitDirection direction);
/// Lays the tree out over `rect`: panes depth first, splits in pre-order. `path` is the node's
/// path; it is as it was on return.
void layout_node(const Node& node, CellRect rect, std::vector<bool>& path, std::string_view focused,
                 std::vector<PanePlacement>& panes, std::vector<SplitPlacement>& splits);

/// The cell layout of one tab over an area of cols by rows.
struct TabGeometry {
  std::string tab_id;
  std::string focused;
  std::vector<PanePlacement> panes;
  std::vector<SplitPlacement> splits;
  CellRect area;
  bool zoomed = false;
};
/// A zoomed tab whose focused pane is in its tree gives that pane the whole area.
TabGeometry tab_geometry(const Tab& tab, std::uint16_t cols, std::uint16_t rows);
/// The geometry of the tab that holds the pane.
std::expected<TabGeometry, LayoutEditError> pane_tab_geometry(const Document& document, std::string_view pane_id,
                                                              std::uint16_t cols, std::uint16_t rows);

/// Which side of a pane: 0 left, 1 right, 2 up, 3 down.
enum class Side : std::uint8_t { left = 0, right = 1, up = 2, down = 3 };
/// The pane cell next to `pane_id` on that side: the nearest of those wholly beyond it that
/// overlap it along the side, then the larger overlap, the nearer centre, the earlier start.
std::optional<PanePlacement> find_neighbor_pane(const std::vector<PanePlacement>& cells, std::string_view pane_id,
                                                Side side);

/// One pane of a computed layout; fractions of the tab's area.
struct PaneRect {
  std::string id;
  std::string pane_id;
  bool focused = false;
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> neighbor_left;
  std::optional<std::string> neighbor_right;
  std::optional<std::string> neighbor_up;
  std::optional<std::string> neighbor_down;
  friend bool operator==(const PaneRect&, const PaneRect&) = default;
};
OLVA_JSON_RECORD(PaneRect, id, pane_id, focused, x, y, w, h, cols, rows, neighbor_left, neighbor_right, neighbor_up,
                 neighbor_down)

/// One split of a computed layout: its stored ratio, unclamped, and the area it divides.
struct SplitBar {
  std::vector<bool> path;
  bool stacked = false;
  double ratio = 0;
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  friend bool operator==(const SplitBar&, const SplitBar&) = default;
};
OLVA_JSON_RECORD(SplitBar, path, stacked, ratio, x, y, w, h)

/// The computed layout of one tab.
struct Layout {
  std::string tab_id;
  bool zoomed = false;
  std::optional<std::string> focused_pane;
  std::vector<PaneRect> panes;
  std::vector<SplitBar> splits;
  friend bool operator==(const Layout&, const Layout&) = default;
};
OLVA_JSON_RECORD(Layout, tab_id, zoomed, focused_pane, panes, splits)

inline base::Result<Layout> layout_from_json(const json::Value& v) { return json::read<Layout>(v); }
inline json::Value layout_to_json(const Layout& layout) { return json::to_value(layout); }

/// Fractions of `area` that a cell rectangle covers (all 0 for an area without cells).
struct Fractions {
  double x = 0, y = 0, w = 0, h = 0;
};
Fractions cell_rect_fraction(CellRect cell, CellRect area);
/// The layout of a tab's geometry; the fractions come from the ratios alone when they can.
Layout layout_from_geometry(const TabGeometry& geometry);
/// The computed layout of a tab over cols by rows cells.
Layout layout_tab(const Tab& tab, std::uint16_t cols, std::uint16_t rows);

}  // namespace olva::wexel
