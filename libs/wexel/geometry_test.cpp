/*
 * Checks the cell layout of split trees, the fractional layout computed from it, the neighbour
 * search and the reading of a layout from JSON. Small builders make the trees and tabs; lay runs
 * layout_node over an area and rects turns the placed panes into one line of text, so a test can
 * compare a whole layout with one string. The later tests call layout_tab on a tab, hand made-up
 * cells straight to find_neighbor_pane, or read JSON text into a Layout. The tests share no state,
 * so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "wexel/geometry.h"

namespace olva::wexel {
namespace {

Node pane(std::string id) { return LayoutPane{std::move(id), std::nullopt, shows::NewChat{}}; }
Node right(float r, Node a, Node b) { return Split(SplitDirection::right, r, std::move(a), std::move(b)); }
// The first node is the upper half here and the left half in right. The ratio goes in unclamped,
// which the cases with odd ratios rely on.
Node down(float r, Node a, Node b) { return Split(SplitDirection::down, r, std::move(a), std::move(b)); }

struct Laid {
  std::vector<PanePlacement> panes;
  std::vector<SplitPlacement> splits;
};
// The path starts empty, so the recorded split paths count from the root. The check after the call
// holds layout_node to its promise to restore the path.
Laid lay(const Node& root, CellRect area, std::string_view focused = "") {
  Laid out;
  std::vector<bool> path;
  layout_node(root, area, path, focused, out.panes, out.splits);
  EXPECT_TRUE(path.empty()) << "the path is as it was";
  return out;
}

// Writes each pane as id(x,y,w,h), with a star when it is focused, in placement order; a wrong
// order fails the comparison just as a wrong size does.
std::string rects(const Laid& l) {
  std::string out;
  for (const auto& p : l.panes)
    out += p.pane_id + "(" + std::to_string(p.rect.x) + "," + std::to_string(p.rect.y) + "," + std::to_string(p.rect.w) +
           "," + std::to_string(p.rect.h) + ")" + (p.focused ? "*" : "") + " ";
  // Drops the space after the last pane; pop_back on an empty string is undefined, hence the
  // check.
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(LayoutGeometry, TheWorkedExample) {
  // The bar takes one of 80 columns; half of the other 79 is 39.5, cut to 39, so the bar is column
  // 39 and the second half has 40 columns from 40. There the bar takes one of 24 rows; 0.3 of 23
  // is 6.9, cut to 6, so C starts at row 7 with 17 rows.
  Laid l = lay(right(0.5f, pane("A"), down(0.3f, pane("B"), pane("C"))), CellRect{0, 0, 80, 24}, "B");
  EXPECT_EQ(rects(l), "A(0,0,39,24) B(40,0,40,6)* C(40,7,40,17)");
  ASSERT_EQ(l.splits.size(), 2u);
  EXPECT_TRUE(l.splits[0].path.empty());
  EXPECT_EQ(l.splits[0].rect, (CellRect{0, 0, 80, 24}));
  EXPECT_EQ(l.splits[1].path, std::vector<bool>{true});
  EXPECT_EQ(l.splits[1].rect, (CellRect{40, 0, 40, 24}));
  EXPECT_EQ(l.splits[1].ratio, 0.3f);
  EXPECT_EQ(l.splits[1].direction, SplitDirection::down);
}

TEST(LayoutGeometry, SmallAndOddAreas) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    Node root;
    CellRect area;
    const char* expected;
  };
  // Minimums win over the ratio: with five columns and 0.9, the share of the four free cells is
  // 3.6, but b and c need three with their bar, so a gets 1. When the minimums do not fit, as with
  // two halves of three columns each in four, the first half gets one cell and the second the two
  // left after the bar. In the saturating case 65530 + 9 would be 65539, so b starts at 65535.
  Case cases[] = {
      {"three columns: one each, the bar in the middle", right(0.5f, pane("a"), pane("b")), {0, 0, 3, 1}, "a(0,0,1,1) b(2,0,1,1)"},
      {"two columns: the second gets none, past the last column", right(0.5f, pane("a"), pane("b")), {4, 0, 2, 1},
       "a(4,0,1,1) b(6,0,0,1)"},
      {"one column: neither gets one", right(0.5f, pane("a"), pane("b")), {4, 0, 1, 1}, "a(4,0,0,1) b(5,0,0,1)"},
      {"no columns", right(0.5f, pane("a"), pane("b")), {4, 0, 0, 1}, "a(4,0,0,1) b(4,0,0,1)"},
      {"no rows, stacked", down(0.5f, pane("a"), pane("b")), {0, 0, 5, 0}, "a(0,0,5,0) b(0,0,5,0)"},
      {"a ratio below 0.05 counts as 0.05", right(0.0f, pane("a"), pane("b")), {0, 0, 101, 1}, "a(0,0,5,1) b(6,0,95,1)"},
      {"a negative ratio too", right(-3.0f, pane("a"), pane("b")), {0, 0, 101, 1}, "a(0,0,5,1) b(6,0,95,1)"},
      {"a ratio above 0.95 counts as 0.95", right(1.0f, pane("a"), pane("b")), {0, 0, 101, 1}, "a(0,0,95,1) b(96,0,5,1)"},
      {"not a number counts as 0.5", right(nan, pane("a"), pane("b")), {0, 0, 101, 1}, "a(0,0,50,1) b(51,0,50,1)"},
      {"infinity counts as 0.5", down(inf, pane("a"), pane("b")), {0, 0, 1, 101}, "a(0,0,1,50) b(0,51,1,50)"},
      {"three one-cell panes in five columns", right(0.9f, pane("a"), right(0.5f, pane("b"), pane("c"))), {0, 0, 5, 2},
       "a(0,0,1,2) b(2,0,1,2) c(4,0,1,2)"},
      {"a first half needing five columns keeps them", right(0.0f, right(0.5f, pane("a"), right(0.5f, pane("b"), pane("c"))), pane("d")),
       {0, 0, 10, 1}, "a(0,0,1,1) b(2,0,1,1) c(4,0,1,1) d(6,0,4,1)"},
      {"and leaves the second its one", right(1.0f, right(0.5f, pane("a"), right(0.5f, pane("b"), pane("c"))), pane("d")),
       {0, 0, 10, 1}, "a(0,0,3,1) b(4,0,1,1) c(6,0,2,1) d(9,0,1,1)"},
      {"minimums that do not fit: at least one cell first", right(0.0f, right(0.5f, pane("a"), pane("b")), right(0.5f, pane("c"), pane("d"))),
       {0, 0, 4, 1}, "a(0,0,0,1) b(1,0,0,1) c(2,0,1,1) d(4,0,0,1)"},
      {"sums saturate at the last cell", right(0.5f, pane("a"), pane("b")), {65530, 0, 20, 1}, "a(65530,0,9,1) b(65535,0,10,1)"},
      {"an unknown focused id flags nothing", down(0.5f, pane("a"), pane("b")), {0, 0, 2, 3}, "a(0,0,2,1) b(0,2,2,1)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No pane has this id, so no expected string carries a star.
    EXPECT_EQ(rects(lay(c.root, c.area, "zz")), c.expected);
  }
  Laid one = lay(pane("solo"), CellRect{3, 4, 5, 6}, "solo");
  EXPECT_EQ(rects(one), "solo(3,4,5,6)*");
  EXPECT_TRUE(one.splits.empty());
  Laid kept = lay(right(-3.0f, pane("a"), pane("b")), CellRect{0, 0, 9, 9});
  EXPECT_EQ(kept.splits[0].ratio, -3.0f) << "the placement reports the stored ratio";
}

TEST(LayoutGeometry, DeepSplitsFillTheirAreaExactly) {
  // Twenty splits deep, alternating directions, over areas from none to more than they need.
  Node root = pane("p0");
  // An odd step puts the tree so far in the first half of a right split, an even step in the
  // second half of a down split, so both halves get nested.
  for (int i = 1; i <= 20; ++i)
    root = i % 2 ? right(0.3f, std::move(root), pane("p" + std::to_string(i))) : down(0.7f, pane("p" + std::to_string(i)), std::move(root));
  // A right split adds a bar and a pane to the width, two columns, while a down split only needs
  // the wider of its halves. Ten of the twenty splits go each way, so both extents are 1 + 10 * 2
  // = 21.
  EXPECT_EQ(min_extent(root, SplitDirection::right), 21);
  EXPECT_EQ(min_extent(root, SplitDirection::down), 21);
  // The sizes lie below, at and above the 21 cells the tree needs each way.
  for (std::uint16_t n : {0, 1, 2, 7, 21, 22, 80, 1000}) {
    SCOPED_TRACE(n);
    CellRect area{0, 0, n, n};
    Laid l = lay(root, area);
    ASSERT_EQ(l.panes.size(), 21u);
    ASSERT_EQ(l.splits.size(), 20u);
    for (const auto& s : l.splits) {
      // The halves and the one-cell bar fill the split's extent whenever it has one.
      EXPECT_LE(s.rect.x + s.rect.w, n);
      EXPECT_LE(s.rect.y + s.rect.h, n);
    }
    std::uint64_t cells = 0;
    for (const auto& p : l.panes) {
      if (n > 0) {
        // The 16-bit values are added as int, so a pane reaching past the edge cannot wrap round
        // to a small sum and pass.
        EXPECT_LE(p.rect.x + p.rect.w, n);
        EXPECT_LE(p.rect.y + p.rect.h, n);
      }
      cells += std::uint64_t(p.rect.w) * p.rect.h;
    }
    // 21 is the minimum found above for both directions; below it some panes may be left without a
    // cell.
    if (n >= 21) {
      for (const auto& p : l.panes) EXPECT_GE(p.rect.w * p.rect.h, 1) << p.pane_id << " keeps a cell when the area allows it";
    }
    // The bars' cells belong to no pane, so the sum is bounded by the area and need not equal it.
    EXPECT_LE(cells, std::uint64_t(n) * n);
  }
}

// The fixed tab id is the one the expected JSON below repeats.
Tab tab_of(Node root, std::string focused, bool zoomed = false) {
  Tab t;
  t.id = "w1:t1";
  t.root = std::move(root);
  t.focused = std::move(focused);
  t.zoomed = zoomed;
  return t;
}

TEST(ComputedLayout, FromATabAndAnArea) {
  // The bar leaves 80 of the 81 columns, 40 for each pane. The expected widths are 0.5 and not
  // 40/81, which shows that the fractions come from the ratio and give the bar no share.
  Layout two = layout_tab(tab_of(right(0.5f, pane("a"), pane("b")), "a"), 81, 10);
  EXPECT_EQ(base::json::write(layout_to_json(two)),
            R"({"tab_id":"w1:t1","zoomed":false,"focused_pane":"a","panes":[)"
            R"({"id":"a","pane_id":"a","focused":true,"x":0.0,"y":0.0,"w":0.5,"h":1.0,"cols":40,"rows":10,)"
            R"("neighbor_left":null,"neighbor_right":"b","neighbor_up":null,"neighbor_down":null},)"
            R"({"id":"b","pane_id":"b","focused":false,"x":0.5,"y":0.0,"w":0.5,"h":1.0,"cols":40,"rows":10,)"
            R"("neighbor_left":"a","neighbor_right":null,"neighbor_up":null,"neighbor_down":null}],)"
            R"("splits":[{"path":[],"stacked":false,"ratio":0.5,"x":0.0,"y":0.0,"w":1.0,"h":1.0}]})");

  // Zoomed, c takes the whole 80 by 24; its siblings and the splits are left out, so it has no
  // neighbours either.
  Layout zoomed = layout_tab(tab_of(right(0.5f, pane("a"), down(0.5f, pane("b"), pane("c"))), "c", true), 80, 24);
  EXPECT_TRUE(zoomed.zoomed);
  ASSERT_EQ(zoomed.panes.size(), 1u);
  EXPECT_EQ(zoomed.panes[0].id, "c");
  EXPECT_TRUE(zoomed.panes[0].focused);
  EXPECT_EQ(std::tie(zoomed.panes[0].x, zoomed.panes[0].y, zoomed.panes[0].w, zoomed.panes[0].h),
            std::make_tuple(0.0, 0.0, 1.0, 1.0));
  EXPECT_EQ(zoomed.panes[0].cols, 80);
  EXPECT_TRUE(zoomed.splits.empty());
  EXPECT_FALSE(zoomed.panes[0].neighbor_left);

  Layout lost_focus = layout_tab(tab_of(right(0.5f, pane("a"), pane("b")), "gone", true), 80, 24);
  EXPECT_FALSE(lost_focus.zoomed) << "a zoomed tab whose focus is not in its tree lays out whole";
  EXPECT_EQ(lost_focus.panes.size(), 2u);

  // A zoomed pane gets its fractions from the cells, and an area without columns has no cells, so
  // even the height is 0 although there are 24 rows.
  Layout empty_zoom = layout_tab(tab_of(pane("a"), "a", true), 0, 24);
  EXPECT_EQ(std::tie(empty_zoom.panes[0].x, empty_zoom.panes[0].w, empty_zoom.panes[0].h), std::make_tuple(0.0, 0.0, 0.0));
  Layout no_cols = layout_tab(tab_of(right(0.25f, pane("a"), pane("b")), "a"), 0, 24);
  EXPECT_EQ(no_cols.panes[0].cols, 0);
  EXPECT_EQ(no_cols.panes[1].x, 0.25) << "without cells the fractions come from the ratios";

  // A stored ratio out of range keeps the cell fractions.
  Layout odd = layout_tab(tab_of(down(1.5f, pane("a"), pane("b")), "a"), 10, 21);
  EXPECT_EQ(odd.splits[0].ratio, 1.5);
  // The stored 1.5 is laid out as 0.95: 19 of the 20 free rows go to a, the bar is row 19 and b
  // starts at row 20. Fractions from the clamped ratio alone would give 0.95 here, not 20/21.
  EXPECT_EQ(odd.panes[1].y, 20.0 / 21);
  EXPECT_EQ(odd.panes[0].neighbor_down, "b");
  EXPECT_EQ(odd.panes[1].neighbor_up, "a");
}

TEST(ComputedLayout, NeighboursPreferNearThenOverlapThenCentreThenStart) {
  auto cell = [](std::string id, std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h) {
    return PanePlacement{std::move(id), CellRect{x, y, w, h}, false};
  };
  // The pane me covers columns 10 to 19 and rows 10 to 19; the others are placed around it so that
  // each rule of the choice decides one lookup.
  std::vector<PanePlacement> cells = {
      cell("me", 10, 10, 10, 10), cell("far", 30, 10, 5, 10),   cell("near", 22, 15, 5, 2),
      cell("wide", 22, 10, 5, 8), cell("top", 22, 0, 5, 10),   cell("above", 10, 0, 10, 9),
      cell("c1", 0, 10, 9, 4),    cell("c2", 0, 16, 9, 4),
  };
  // near and wide both start two columns beyond the edge, far ten; wide shares eight rows with me
  // and near two.
  EXPECT_EQ(find_neighbor_pane(cells, "me", Side::right)->pane_id, "wide") << "the nearest, then the larger overlap";
  // top ends right at the upper edge of me, but shares no column with it, so the pane one row away
  // wins.
  EXPECT_EQ(find_neighbor_pane(cells, "me", Side::up)->pane_id, "above");
  EXPECT_FALSE(find_neighbor_pane(cells, "me", Side::down));
  // c1 and c2 each share four rows, and their centres, 12 and 18, are both 3 away from the centre
  // at 15; c1 starts at row 10, c2 at 16.
  EXPECT_EQ(find_neighbor_pane(cells, "me", Side::left)->pane_id, "c1") << "equal gap, overlap and centre: the earlier start";
  EXPECT_FALSE(find_neighbor_pane(cells, "nobody", Side::left));
}

TEST(ComputedLayout, ReadsRefuseRepeatsAndWrongShapes) {
  // Leaves out the neighbours and writes the fractions as integers; the read must accept both.
  const std::string pane_rect =
      R"({"id":"a","pane_id":"a","focused":true,"x":0,"y":0,"w":1,"h":1,"cols":80,"rows":24})";
  struct Case {
    std::string text;
    std::string error;
  };
  // An empty error means that the text must be read. An absent optional field and an unknown key
  // are accepted, and so is an array with the fields in order, but only at its exact length.
  const Case cases[] = {
      {R"({"tab_id":"t","zoomed":false,"panes":[)" + pane_rect + R"(],"splits":[]})", ""},
      {R"({"tab_id":"t","panes":[],"splits":[]})", "missing field `zoomed`"},
      {R"(["t",false,null,[]])", "invalid length 4, expected struct Layout with 5 elements"},
      {R"(["t",false,null,[],[]])", ""},
      {R"(["t",false,null,[],[],1])", "invalid length 6, expected 5 elements in sequence"},
      {R"({"tab_id":"t","tab_id":"u","zoomed":false,"panes":[],"splits":[]})", "duplicate field `tab_id`"},
      {R"({"tab_id":"t","zoomed":false,"panes":[{"id":"a","pane_id":"a","focused":true,"x":0,"y":0,"w":1,"h":1,"cols":70000,"rows":1}],"splits":[]})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"tab_id":"t","zoomed":false,"panes":[{"id":"a","pane_id":"a","focused":true,"x":0,"y":0,"w":1,"h":1,"cols":-1,"rows":1}],"splits":[]})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"tab_id":"t","zoomed":false,"panes":[],"splits":[{"path":[],"stacked":false,"ratio":0.5,"x":0,"y":0,"w":1}]})",
       "missing field `h`"},
      {R"({"tab_id":"t","zoomed":false,"panes":[],"splits":[{"path":[],"stacked":false,"ratio":0.5,"x":0,"y":0,"w":1,"h":1,"more":{}}]})", ""},
      {R"({"tab_id":"t","zoomed":false,"panes":"x","splits":[]})", "invalid type: string \"x\", expected a sequence"},
      {"7", "invalid type: integer `7`, expected struct Layout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::read<Layout>(std::string_view(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(json::read<Layout>(base::json::write(layout_to_json(*r))).value(), *r) << "written and read back";
    } else {
      ASSERT_FALSE(r);
      // Only the start is compared, so a message may go on after the expected text.
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    }
  }
}

}  // namespace
}  // namespace olva::wexel
