/*
 * Computes where the panes of a tab lie, first in whole cells and then as fractions of the tab's
 * area. tab_geometry walks the split tree through layout_node and lists panes and splits in
 * depth-first order, first child before second. layout_from_geometry turns those lists into a
 * Layout, adds each pane's neighbours, and uses Walk to rebuild the tree from the order and the
 * paths alone. That order is therefore a contract between the two halves.
 */
#include "wexel/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace olva::wexel {

namespace {

constexpr std::uint32_t kMax = 65535;

// Limits a sum to what a 16-bit cell coordinate can hold, instead of letting it wrap round.
std::uint16_t sat(std::uint32_t v) { return std::uint16_t(std::min(v, kMax)); }

// Dereferences without a check, so both children of a split must be set.
const Node& child(const std::unique_ptr<Node>& p) { return *p; }

}  // namespace

// The fewest cells a subtree needs along `direction`: 1 for a pane, both children plus one divider
// cell when the split runs that way, and the larger child when it runs across. Three panes in a
// row through two nested splits need (1 + 1 + 1) + 1 + 1 = 5 columns but only 1 row.
std::uint16_t min_extent(const Node& node, SplitDirection direction) {
  const auto* split = std::get_if<Split>(&node);
  if (!split) return 1;
  std::uint32_t a = min_extent(child(split->first), direction);
  std::uint32_t b = min_extent(child(split->second), direction);
  if (split->direction == direction) return sat(a + 1 + b);
  return std::uint16_t(std::max(a, b));
}

void layout_node(const Node& node, CellRect rect, std::vector<bool>& path, std::string_view focused,
                 std::vector<PanePlacement>& panes, std::vector<SplitPlacement>& splits) {
  if (const auto* leaf = std::get_if<LayoutPane>(&node)) {
    panes.push_back(PanePlacement{leaf->id, rect, leaf->id == focused});
    return;
  }
  const auto& split = std::get<Split>(node);
  // Recorded before the children, with a copy of the path that leads here (false for first, true
  // for second); the root's path is empty. Walk relies on this order.
  splits.push_back(SplitPlacement{path, rect, split.ratio, split.direction});
  const bool right = split.direction == SplitDirection::right;
  const std::uint32_t start = right ? rect.x : rect.y;
  const std::uint32_t total = right ? rect.w : rect.h;
  const std::uint32_t m1 = min_extent(child(split.first), split.direction);
  const std::uint32_t m2 = min_extent(child(split.second), split.direction);
  // One cell goes to the divider between the children.
  const std::uint32_t avail = total > 0 ? total - 1 : 0;
  const float r = clamp_ratio(split.ratio);
  const float wanted = std::floor(r * float(avail));
  // Bounded before the conversion, because turning a float outside the integer's range into an
  // integer is undefined.
  const std::uint32_t desired = wanted <= 0 ? 0 : wanted >= float(kMax) ? kMax : std::uint32_t(wanted);
  std::uint32_t a;
  // With room for both minimums, each child gets at least its own, and the condition keeps the
  // clamp's lower bound from passing its upper one. With less room each gets at least one cell,
  // and when fewer than two cells are left the first child takes them and the second gets 0.
  if (avail >= std::min(m1 + m2, kMax)) a = std::clamp(desired, m1, avail - m2);
  else if (avail < 2) a = avail;
  else a = std::clamp(desired, std::uint32_t(1), avail - 1);
  const std::uint32_t b = avail - a;
  // Placed from the far end, which leaves the divider cell free. For 80 columns and a ratio of 0.5
  // after clamping, avail is 79, a is 39 and b is 40, so the second child starts at 40 and column
  // 39 is the divider.
  const std::uint16_t second_start = sat(start + (total - b));
  CellRect first_rect = rect, second_rect = rect;
  if (right) {
    first_rect.w = std::uint16_t(a);
    second_rect.x = second_start;
    second_rect.w = std::uint16_t(b);
  } else {
    first_rect.h = std::uint16_t(a);
    second_rect.y = second_start;
    second_rect.h = std::uint16_t(b);
  }
  path.push_back(false);
  layout_node(child(split.first), first_rect, path, focused, panes, splits);
  path.back() = true;
  layout_node(child(split.second), second_rect, path, focused, panes, splits);
  // Restores the caller's path, which is shared by the whole recursion.
  path.pop_back();
}

TabGeometry tab_geometry(const Tab& tab, std::uint16_t cols, std::uint16_t rows) {
  TabGeometry g;
  g.tab_id = tab.id;
  g.focused = tab.focused;
  g.area = CellRect{0, 0, cols, rows};
  // Zoom counts only while the focused pane is in the tree; otherwise the tab is laid out in full
  // and `zoomed` stays unset. A zoomed result has one pane and no splits.
  if (tab.zoomed && find_pane_in_tree(tab.root, tab.focused)) {
    g.panes.push_back(PanePlacement{tab.focused, g.area, true});
    g.zoomed = true;
    return g;
  }
  std::vector<bool> path;
  layout_node(tab.root, g.area, path, tab.focused, g.panes, g.splits);
  return g;
}

// The first tab in document order that holds the pane decides. If that tab is zoomed on another
// pane, the result does not list `pane_id`.
std::expected<TabGeometry, LayoutEditError> pane_tab_geometry(const Document& document, std::string_view pane_id,
                                                              std::uint16_t cols, std::uint16_t rows) {
  for (const auto& space : document.spaces)
    for (const auto& tab : space.tabs)
      if (find_pane_in_tree(tab.root, pane_id)) return tab_geometry(tab, cols, rows);
  return std::unexpected(LayoutEditError::no_pane(pane_id));
}

// Picks the pane to one side that shares part of the edge. The smallest gap wins, then the longest
// shared stretch, then the closest centres, then the smaller start; on a full tie the earlier cell
// stays. An unknown id or an empty side gives nullopt.
std::optional<PanePlacement> find_neighbor_pane(const std::vector<PanePlacement>& cells, std::string_view pane_id,
                                                Side side) {
  const PanePlacement* me = nullptr;
  for (const auto& c : cells)
    if (c.pane_id == pane_id) {
      me = &c;
      break;
    }
  if (!me) return std::nullopt;
  const CellRect p = me->rect;
  const bool across_x = side == Side::left || side == Side::right;  // neighbours lie along x
  struct Score {
    std::int64_t gap, overlap, centre, start;
  };
  const PanePlacement* best = nullptr;
  Score best_score{};
  for (const auto& c : cells) {
    if (&c == me) continue;
    const CellRect q = c.rect;
    std::int64_t gap;
    switch (side) {
      case Side::left:
        // Cells that reach past this pane's edge are not on that side. Across a divider the gap is
        // 1, not 0: a pane at x 0 with width 39 and one at x 40.
        if (std::int64_t(q.x) + q.w > p.x) continue;
        gap = std::int64_t(p.x) - (std::int64_t(q.x) + q.w);
        break;
      case Side::right:
        if (q.x < std::int64_t(p.x) + p.w) continue;
        gap = std::int64_t(q.x) - (std::int64_t(p.x) + p.w);
        break;
      case Side::up:
        if (std::int64_t(q.y) + q.h > p.y) continue;
        gap = std::int64_t(p.y) - (std::int64_t(q.y) + q.h);
        break;
      default:
        if (q.y < std::int64_t(p.y) + p.h) continue;
        gap = std::int64_t(q.y) - (std::int64_t(p.y) + p.h);
        break;
    }
    // Along the side: y for left and right, x for up and down.
    const std::int64_t ps = across_x ? p.y : p.x, pl = across_x ? p.h : p.w;
    const std::int64_t qs = across_x ? q.y : q.x, ql = across_x ? q.h : q.w;
    const std::int64_t lo = std::max(ps, qs), hi = std::min(ps + pl, qs + ql);
    // Panes that meet only at a corner share no stretch and are no neighbours.
    if (lo >= hi) continue;
    // The centres are compared at twice their value, so an odd length needs no fraction.
    Score s{gap, hi - lo, std::llabs((2 * ps + pl) - (2 * qs + ql)), qs};
    bool better = !best || s.gap < best_score.gap ||
                  (s.gap == best_score.gap &&
                   (s.overlap > best_score.overlap ||
                    (s.overlap == best_score.overlap &&
                     (s.centre < best_score.centre || (s.centre == best_score.centre && s.start < best_score.start)))));
    if (better) {
      best = &c;
      best_score = s;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

// Width and height are capped at what remains after x and y, so a cell reaching outside the area
// is cut at its border. An empty area gives default fractions and avoids a division by zero.
Fractions cell_rect_fraction(CellRect cell, CellRect area) {
  if (area.w == 0 || area.h == 0) return {};
  Fractions f;
  f.x = std::min(1.0, double(cell.x > area.x ? cell.x - area.x : 0) / area.w);
  f.y = std::min(1.0, double(cell.y > area.y ? cell.y - area.y : 0) / area.h);
  f.w = std::min(1.0 - f.x, double(cell.w) / area.w);
  f.h = std::min(1.0 - f.y, double(cell.h) / area.h);
  return f;
}

namespace {

// Replays the depth-first walk over a Layout and overwrites its fractions with exact shares of the
// unit square, leaving no room for dividers. `split` and `pane` point at the next unused entries.
struct Walk {
  Layout& layout;
  std::size_t split = 0;
  std::size_t pane = 0;

  bool run(double x, double y, double w, double h, std::vector<bool>& path) {
    // The next split belongs to this node exactly when its path matches; otherwise the node is a
    // pane.
    if (split < layout.splits.size() && layout.splits[split].path == path) {
      SplitBar& bar = layout.splits[split++];
      bar.x = x, bar.y = y, bar.w = w, bar.h = h;
      const double e = bar.ratio;
      if (!std::isfinite(e) || e < 0 || e > 1) return false;
      path.push_back(false);
      bool ok = bar.stacked ? run(x, y, w, e * h, path) : run(x, y, e * w, h, path);
      path.back() = true;
      ok = ok && (bar.stacked ? run(x, y + e * h, w, (1 - e) * h, path) : run(x + e * w, y, (1 - e) * w, h, path));
      path.pop_back();
      return ok;
    }
    if (pane >= layout.panes.size()) return false;
    PaneRect& rect = layout.panes[pane++];
    rect.x = x, rect.y = y, rect.w = w, rect.h = h;
    return true;
  }
};

}  // namespace

Layout layout_from_geometry(const TabGeometry& g) {
  Layout out;
  out.tab_id = g.tab_id;
  out.zoomed = g.zoomed;
  out.focused_pane = g.focused;
  for (const auto& cell : g.panes) {
    PaneRect r;
    r.id = cell.pane_id;
    r.pane_id = cell.pane_id;
    r.focused = cell.focused;
    Fractions f = cell_rect_fraction(cell.rect, g.area);
    r.x = f.x, r.y = f.y, r.w = f.w, r.h = f.h;
    r.cols = cell.rect.w;
    r.rows = cell.rect.h;
    // The order must match the numeric values of Side, since the index is cast to it.
    std::optional<std::string>* sides[] = {&r.neighbor_left, &r.neighbor_right, &r.neighbor_up, &r.neighbor_down};
    for (std::uint8_t s = 0; s < 4; ++s)
      if (auto n = find_neighbor_pane(g.panes, cell.pane_id, Side(s))) *sides[s] = n->pane_id;
    out.panes.push_back(std::move(r));
  }
  for (const auto& cell : g.splits) {
    SplitBar bar;
    bar.path = cell.path;
    bar.stacked = cell.direction == SplitDirection::down;
    bar.ratio = double(cell.ratio);
    Fractions f = cell_rect_fraction(cell.rect, g.area);
    bar.x = f.x, bar.y = f.y, bar.w = f.w, bar.h = f.h;
    out.splits.push_back(std::move(bar));
  }
  // A single pane over the whole area has nothing to divide, so its cell fractions stand.
  if (out.zoomed) return out;
  // Walk writes as it goes and may give up halfway, so it works on a copy and `out` remains as the
  // fallback.
  Layout exact = out;
  Walk walk{exact};
  std::vector<bool> path;
  // Accepted only if every split and pane was used. For 80 columns split at 0.5, the first pane's
  // width becomes 0.5 instead of 39 / 80 = 0.4875; the neighbours and the cell counts stay as
  // computed.
  if (walk.run(0, 0, 1, 1, path) && walk.split == exact.splits.size() && walk.pane == exact.panes.size()) return exact;
  return out;
}

Layout layout_tab(const Tab& tab, std::uint16_t cols, std::uint16_t rows) {
  return layout_from_geometry(tab_geometry(tab, cols, rows));
}

}  // namespace olva::wexel
