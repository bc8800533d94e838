/*
 * Computes flexbox sizes and positions for a tree of nodes that refer to each other by index.
 * LayoutTree::compute resets the per-run state, works out the root's space and calls Ctx::layout,
 * which answers from a node's cache or runs compute_node. That finds the children's flex bases,
 * breaks them into lines, shares out free space and aligns them, calling layout again for children
 * either to measure or, with perform set, to place. Sizes handed down include the node's margins;
 * measured_w and measured_h come back without them. NaN means an undefined size throughout.
 */
#include "ui/layout.h"

#include <algorithm>
#include <cmath>

namespace olva::ui {

namespace {

using Mode = MeasureMode;

// NaN compares false with everything, so code below tests sizes with this before relying on a
// comparison, or uses a comparison whose false result is the wanted one.
bool defined(float v) { return !std::isnan(v); }
// An undefined side is ignored, so max_defined(NaN, 5) is 5. The result is NaN when both sides
// are.
float max_defined(float a, float b) {
  if (defined(a) && defined(b)) return std::max(a, b);
  return defined(a) ? a : b;
}
float min_defined(float a, float b) {
  if (defined(a) && defined(b)) return std::min(a, b);
  return defined(a) ? a : b;
}
// Two undefined values count as equal here, which plain == would deny for NaN. Without that, a
// cache entry made with an open dimension could not be found again.
bool near(float a, float b) {
  if (defined(a) && defined(b)) return std::fabs(a - b) < 0.0001f;
  return !defined(a) && !defined(b);
}

/// A physical axis: horizontal (row) or vertical (column).
enum class Axis : std::uint8_t { row, column };
bool is_row(FlexDirection d) { return d == FlexDirection::row || d == FlexDirection::row_reverse; }
bool is_reverse(FlexDirection d) { return d == FlexDirection::row_reverse || d == FlexDirection::column_reverse; }

}  // namespace

// The state of one compute() run: the tree being laid out and the pixel size of a rem. It adds no
// nodes itself, and the references it gets from node() are held across recursive calls.
struct LayoutTree::Ctx {
  LayoutTree& tree;
  float rem;

  Node& node(NodeId id) { return tree.nodes_[id]; }

  // Turns a style length into pixels: 2rem at a rem of 16 is 32, and a fraction of 0.5 with an
  // owner of 200 is 100. Auto, and a fraction of an undefined owner, come out undefined, so
  // callers must test the result.
  float resolve(Length l, float owner) const {
    switch (l.unit) {
      case Length::Unit::px: return l.value;
      case Length::Unit::rem: return l.value * rem;
      case Length::Unit::fraction: return defined(owner) ? owner * l.value : kUnbounded;
      case Length::Unit::auto_: return kUnbounded;
    }
    return kUnbounded;
  }

  // --- edges ---
  // Margins, padding and their fractions resolve against the owner's width, as on the web.
  float lead_margin(const Style& s, Axis a, float ow) const {
    return a == Axis::row ? resolve(s.margin.left, ow) : resolve(s.margin.top, ow);
  }
  float trail_margin(const Style& s, Axis a, float ow) const {
    return a == Axis::row ? resolve(s.margin.right, ow) : resolve(s.margin.bottom, ow);
  }
  // An auto margin resolves to undefined and counts as 0 here, so it takes up no free space.
  float margin_axis(const Style& s, Axis a, float ow) const {
    return zero_nan(lead_margin(s, a, ow)) + zero_nan(trail_margin(s, a, ow));
  }
  static float zero_nan(float v) { return defined(v) ? v : 0; }
  // Padding that is negative or undefined counts as 0, so it cannot eat into the border, which is
  // added as it stands.
  float lead_pb(const Style& s, Axis a, float ow) const {
    return a == Axis::row ? std::max(0.f, zero_nan(resolve(s.padding.left, ow))) + s.border.left
                          : std::max(0.f, zero_nan(resolve(s.padding.top, ow))) + s.border.top;
  }
  float trail_pb(const Style& s, Axis a, float ow) const {
    return a == Axis::row ? std::max(0.f, zero_nan(resolve(s.padding.right, ow))) + s.border.right
                          : std::max(0.f, zero_nan(resolve(s.padding.bottom, ow))) + s.border.bottom;
  }
  float pb_axis(const Style& s, Axis a, float ow) const { return lead_pb(s, a, ow) + trail_pb(s, a, ow); }
  /// Padding and border on the side items start from (the far side for a reversed axis).
  float start_pb(const Style& s, Axis a, bool reverse, float ow) const {
    return reverse ? trail_pb(s, a, ow) : lead_pb(s, a, ow);
  }
  float start_margin(const Style& s, Axis a, bool reverse, float ow) const {
    return zero_nan(reverse ? trail_margin(s, a, ow) : lead_margin(s, a, ow));
  }
  float end_margin(const Style& s, Axis a, bool reverse, float ow) const {
    return zero_nan(reverse ? lead_margin(s, a, ow) : trail_margin(s, a, ow));
  }

  // --- sizes ---
  Length dimension(const Style& s, Axis a) const {
    // A minimum equal to the maximum fixes the size.
    Length dim = a == Axis::row ? s.width : s.height;
    Length mn = a == Axis::row ? s.min_width : s.min_height;
    Length mx = a == Axis::row ? s.max_width : s.max_height;
    // This overrides a given size as well: width 50 with minimum and maximum 100 gives 100. Two
    // auto limits are also equal, hence the check that the maximum is set.
    if (!mx.is_auto() && mx == mn) return mx;
    return dim;
  }
  float resolved_dim(const Style& s, Axis a, float owner) const { return resolve(dimension(s, a), owner); }
  // A negative size, or a fraction of an undefined owner, is not definite, and the node is then
  // sized as if the dimension were auto.
  bool definite(const Style& s, Axis a, float owner) const {
    float v = resolved_dim(s, a, owner);
    return defined(v) && v >= 0;
  }
  float min_dim(const Style& s, Axis a, float owner) const {
    return resolve(a == Axis::row ? s.min_width : s.min_height, owner);
  }
  float max_dim(const Style& s, Axis a, float owner) const {
    return resolve(a == Axis::row ? s.max_width : s.max_height, owner);
  }
  // The minimum is applied last and so wins a conflict: 100 with maximum 50 and minimum 80 becomes
  // 80. Negative limits are ignored.
  float bound_min_max(const Style& s, Axis a, float value, float owner) const {
    float mx = max_dim(s, a, owner), mn = min_dim(s, a, owner);
    if (defined(mx) && mx >= 0 && value > mx) value = mx;
    if (defined(mn) && mn >= 0 && value < mn) value = mn;
    return value;
  }
  // A box is never smaller than its padding and border, even against its maximum: with 20 of
  // padding and border and a maximum of 10, the result is 20. An undefined value also becomes that
  // floor.
  float bound(const Style& s, Axis a, float value, float owner, float ow) const {
    return max_defined(bound_min_max(s, a, value, owner), pb_axis(s, a, ow));
  }
  // The size passed in includes margins, so they are added to the maximum before comparing. An
  // open size with a maximum turns into an at_most constraint, so that content is measured against
  // the limit.
  void constrain_max(const Style& s, Axis a, float owner, float ow, Mode& mode, float& size) const {
    float mx = max_dim(s, a, owner);
    if (defined(mx)) mx += margin_axis(s, a, ow);
    switch (mode) {
      case Mode::exactly:
      case Mode::at_most:
        // Written as a negated comparison so that an undefined size takes the maximum too.
        if (defined(mx) && !(size < mx)) size = mx;
        break;
      case Mode::undefined:
        if (defined(mx)) {
          mode = Mode::at_most;
          size = mx;
        }
        break;
    }
  }
  // Items along a row are separated by the column gap, and along a column by the row gap. A
  // negative or unresolvable gap is 0.
  float gap(const Style& s, Axis a, float owner) const {
    float g = resolve(a == Axis::row ? s.column_gap : s.row_gap, owner);
    return defined(g) ? std::max(0.f, g) : 0;
  }
  float measured(NodeId id, Axis a) { return a == Axis::row ? node(id).measured_w : node(id).measured_h; }
  float dim_with_margin(NodeId id, Axis a, float ow) {
    return measured(id, a) + margin_axis(*node(id).style, a, ow);
  }
  static AlignItems align_of(const Style& parent, const Style& child) {
    return child.align_self == AlignItems::auto_ ? parent.align_items : child.align_self;
  }
  // Hidden and absolute children take no room in lines and are not moved by the alignment steps.
  // Relative ones do take part and are shifted at the end.
  bool in_flow(NodeId id) {
    const Style& s = *node(id).style;
    return s.display != DisplayMode::none && s.position != Position::absolute;
  }
  bool flexible(const Style& s) const { return s.position != Position::absolute && (s.grow != 0 || s.shrink != 0); }

  /// Lays the node out (or only measures it, without `perform`), caching measurements.
  void layout(NodeId id, float aw, float ah, Mode wm, Mode hm, float ow, float oh, bool perform) {
    Node& n = node(id);
    if (perform) {
      // A finished placing is reused when its six inputs match. The measured size has to be
      // restored, because a measuring call made since then may have overwritten it and the parent
      // reads it next. Measurements are not consulted for a placing, since they leave the children
      // unplaced.
      if (n.has_layout && near(n.layout.aw, aw) && near(n.layout.ah, ah) && n.layout.wm == wm && n.layout.hm == hm &&
          near(n.layout.ow, ow) && near(n.layout.oh, oh)) {
        n.measured_w = n.layout.width;
        n.measured_h = n.layout.height;
        return;
      }
    } else {
      for (const CacheEntry& e : n.measures) {
        if (near(e.aw, aw) && near(e.ah, ah) && e.wm == wm && e.hm == hm && near(e.ow, ow) && near(e.oh, oh)) {
          n.measured_w = e.width;
          n.measured_h = e.height;
          return;
        }
      }
    }
    compute_node(id, aw, ah, wm, hm, ow, oh, perform);
    Node& done = node(id);
    CacheEntry entry{aw, ah, wm, hm, ow, oh, done.measured_w, done.measured_h};
    if (perform) {
      done.has_layout = true;
      done.layout = entry;
      // width and height change with a placing pass, whereas measured_w and measured_h hold the
      // outcome of the latest pass of either kind.
      done.width = done.measured_w;
      done.height = done.measured_h;
    } else {
      // Keeps the eight latest measurements and drops the oldest. One node is measured under
      // several constraints in a run, for its basis and again when space is shared out.
      if (done.measures.size() >= 8) done.measures.erase(done.measures.begin());
      done.measures.push_back(entry);
    }
  }

  void measure_leaf(NodeId id, float aw, float ah, Mode wm, Mode hm, float ow, float oh) {
    Node& n = node(id);
    const Style& s = *n.style;
    float mrow = margin_axis(s, Axis::row, ow), mcol = margin_axis(s, Axis::column, ow);
    float pbr = pb_axis(s, Axis::row, ow), pbc = pb_axis(s, Axis::column, ow);
    // With both sizes fixed the content cannot change the outcome, so the callback is not run and
    // measure_calls_ does not count it.
    if (wm == Mode::exactly && hm == Mode::exactly) {
      n.measured_w = bound(s, Axis::row, aw - mrow, ow, ow);
      n.measured_h = bound(s, Axis::column, ah - mcol, oh, ow);
      return;
    }
    // The callback sees the content box: 120 offered, less 10 of margins and 20 of padding and
    // border, is 90. Too little room becomes 0, and an open dimension stays undefined.
    float iw = defined(aw) ? std::max(0.f, aw - mrow - pbr) : aw;
    float ih = defined(ah) ? std::max(0.f, ah - mcol - pbc) : ah;
    ++tree.measure_calls_;
    Size m = n.measure(MeasureInput{iw, wm, ih, hm});
    // On an exact axis the offered size wins over what the callback returned; otherwise the
    // padding and border removed above are added back.
    n.measured_w = bound(s, Axis::row, wm != Mode::exactly ? m.width + pbr : aw - mrow, ow, ow);
    n.measured_h = bound(s, Axis::column, hm != Mode::exactly ? m.height + pbc : ah - mcol, oh, ow);
  }

  // Finds the main size a child starts from before space is shared out, without margins. It takes
  // the style's basis, else a definite main size, else the size of the content. The basis is used
  // only when the container's inner main size is known, so in an open container a child with a
  // basis falls through to the other two.
  void compute_basis(NodeId parent, NodeId child, float width, Mode wm, float height, Mode hm, float ow, float oh,
                     bool row) {
    const Style& ps = *node(parent).style;
    Node& c = node(child);
    const Style& cs = *c.style;
    Axis main = row ? Axis::row : Axis::column;
    float main_size = row ? width : height;
    float main_owner = row ? ow : oh;
    float basis = resolve(cs.basis, main_owner);
    bool row_def = definite(cs, Axis::row, ow);
    bool col_def = definite(cs, Axis::column, oh);
    if (defined(basis) && defined(main_size)) {
      // As in yoga, a given basis is taken once per layout: a later pass keeps what the first
      // one found (which measured the content when the container's size was not known yet).
      if (!c.basis_done) c.basis = max_defined(basis, pb_axis(cs, main, ow));
    } else if (row && row_def) {
      c.basis = max_defined(resolved_dim(cs, Axis::row, ow), pb_axis(cs, Axis::row, ow));
    } else if (!row && col_def) {
      c.basis = max_defined(resolved_dim(cs, Axis::column, oh), pb_axis(cs, Axis::column, ow));
    } else {
      float cw = kUnbounded, ch = kUnbounded;
      Mode cwm = Mode::undefined, chm = Mode::undefined;
      // A definite main size was taken by the branches above, so here only the cross size can be
      // definite. Margins are added because layout() expects them included.
      if (row_def) {
        cw = resolved_dim(cs, Axis::row, ow) + margin_axis(cs, Axis::row, ow);
        cwm = Mode::exactly;
      }
      if (col_def) {
        ch = resolved_dim(cs, Axis::column, oh) + margin_axis(cs, Axis::column, ow);
        chm = Mode::exactly;
      }
      // The container's inner size is an upper limit for the content, not a size to fill.
      if (!defined(cw) && defined(width)) {
        cw = width;
        cwm = Mode::at_most;
      }
      if (!defined(ch) && defined(height)) {
        ch = height;
        chm = Mode::at_most;
      }
      bool stretch = align_of(ps, cs) == AlignItems::stretch;
      // A stretched child will end up as wide as its exactly sized column, so it is measured at
      // that width. Measured any narrower, wrapped text would report a different height and give a
      // wrong basis. The next test does the same for rows.
      if (!row && !row_def && defined(width) && wm == Mode::exactly && stretch && cwm != Mode::exactly) {
        cw = width;
        cwm = Mode::exactly;
      }
      if (row && !col_def && defined(height) && hm == Mode::exactly && stretch && chm != Mode::exactly) {
        ch = height;
        chm = Mode::exactly;
      }
      constrain_max(cs, Axis::row, ow, ow, cwm, cw);
      constrain_max(cs, Axis::column, oh, ow, chm, ch);
      // Only measures: the final main size is not known until the line's free space has been
      // shared out.
      layout(child, cw, ch, cwm, chm, ow, oh, false);
      node(child).basis = max_defined(measured(child, main), pb_axis(cs, main, ow));
    }
    node(child).basis_done = true;
  }

  // The running totals of one line of items. size_consumed counts clamped bases with their margins
  // and the gaps between items, and remaining is the free space left, negative when the items
  // overflow.
  struct Line {
    std::vector<NodeId> items;
    float size_consumed = 0;
    float total_grow = 0;
    // A sum of -shrink * basis, so it is zero or below for ordinary styles. Dividing a negative
    // remaining by it gives a positive ratio.
    float total_shrink_scaled = 0;
    float remaining = 0;
    // Includes the container's padding and border once justify() has run, while cross_dim does
    // not.
    float main_dim = 0;
    float cross_dim = 0;
  };

  // The order of steps matters. Main sizes are settled before cross sizes, since a child's height
  // may depend on its width. Reversing needs the node's own final size, and absolute children come
  // last because they are placed against it.
  void compute_node(NodeId id, float aw, float ah, Mode wm, Mode hm, float ow, float oh, bool perform) {
    Node& n = node(id);
    const Style& s = *n.style;
    // The callback is for leaves; a node with children is sized from them even if it has one.
    if (n.measure && n.children.empty()) {
      measure_leaf(id, aw, ah, wm, hm, ow, oh);
      return;
    }
    float mrow = margin_axis(s, Axis::row, ow), mcol = margin_axis(s, Axis::column, ow);
    float pbr = pb_axis(s, Axis::row, ow), pbc = pb_axis(s, Axis::column, ow);
    if (n.children.empty()) {
      n.measured_w = bound(s, Axis::row, wm == Mode::exactly ? aw - mrow : pbr, ow, ow);
      n.measured_h = bound(s, Axis::column, hm == Mode::exactly ? ah - mcol : pbc, oh, ow);
      return;
    }
    // Limited to measuring, because a placing pass must still position the children even when the
    // size is known. The tests with <= are false for an undefined size, so an open dimension does
    // not count as having no room.
    if (float fw = aw - mrow, fh = ah - mcol;
        !perform && ((wm == Mode::at_most && fw <= 0) || (hm == Mode::at_most && fh <= 0) ||
                     (wm == Mode::exactly && hm == Mode::exactly))) {
      // Measuring with the size known, or with no room: no need to look at the children.
      float w = !defined(fw) || (wm == Mode::at_most && fw < 0) ? 0 : fw;
      float h = !defined(fh) || (hm == Mode::at_most && fh < 0) ? 0 : fh;
      n.measured_w = bound(s, Axis::row, w, ow, ow);
      n.measured_h = bound(s, Axis::column, h, oh, ow);
      return;
    }

    const bool row = is_row(s.direction);
    const bool reverse = is_reverse(s.direction);
    const Axis main = row ? Axis::row : Axis::column;
    const Axis cross = row ? Axis::column : Axis::row;
    const bool wrap = s.wrap != FlexWrap::no_wrap;
    const float main_owner = row ? ow : oh;
    const float cross_owner = row ? oh : ow;
    const Mode main_mode = row ? wm : hm;
    const Mode cross_mode = row ? hm : wm;
    const float pb_main = row ? pbr : pbc;
    const float pb_cross = row ? pbc : pbr;
    const float lead_pb_cross = lead_pb(s, cross, ow);

    // Gives the content size on one axis, with the node's limits reduced to content limits. With
    // 300 offered, margins 20 and padding and border 30 it is 250; a maximum of 200 lowers it to
    // 170. The default lower limit of 0 keeps it from going negative, and an undefined size stays
    // undefined.
    auto inner = [&](Axis a, float avail, float margin, float pb, float owner) {
      float v = avail - margin - pb;
      if (defined(v)) {
        float mn = min_dim(s, a, owner), mx = max_dim(s, a, owner);
        float min_inner = defined(mn) ? mn - pb : 0;
        float max_inner = defined(mx) ? mx - pb : std::numeric_limits<float>::max();
        v = max_defined(min_defined(v, max_inner), min_inner);
      }
      return v;
    };
    const float inner_w = inner(Axis::row, aw, mrow, pbr, ow);
    const float inner_h = inner(Axis::column, ah, mcol, pbc, oh);
    float inner_main = row ? inner_w : inner_h;
    const float inner_cross = row ? inner_h : inner_w;

    // Flex bases. One flexible child in an exactly sized container starts from nothing.
    NodeId single = UINT32_MAX;
    // Looks for a sole flexible child that can both grow and shrink. Its basis can be 0 without
    // measuring it, as it takes its size from the free space: beside a fixed 100 in a container of
    // 300, a grow of 1 gives it 200. UINT32_MAX means none found yet and UINT32_MAX - 1 means the
    // shortcut does not apply.
    if (main_mode == Mode::exactly) {
      for (NodeId c : n.children) {
        const Style& cs = *node(c).style;
        if (!flexible(cs)) continue;  // a hidden item counts here too, as in yoga
        if (single != UINT32_MAX || cs.grow == 0 || cs.shrink == 0) {
          single = UINT32_MAX - 1;
          break;
        }
        single = c;
      }
    }
    float total_basis = 0;
    for (NodeId c : n.children) {
      Node& cn = node(c);
      const Style& cs = *cn.style;
      if (cs.display == DisplayMode::none) {
        // Clears the whole hidden subtree, so that sizes and positions from an earlier layout do
        // not linger.
        zero_out(c);
        continue;
      }
      if (perform) {
        // Positions start at the leading margin, and justify() and the cross step add to them. In
        // a reversed direction they are counted from the far edge until the flip near the end, so
        // the trailing margin is the one to start with.
        cn.left = zero_nan(lead_margin(cs, Axis::row, inner_w));
        cn.top = zero_nan(lead_margin(cs, Axis::column, inner_w));
        if (row && reverse) cn.left = zero_nan(trail_margin(cs, Axis::row, inner_w));
        if (!row && reverse) cn.top = zero_nan(trail_margin(cs, Axis::column, inner_w));
      }
      if (cs.position == Position::absolute) continue;
      if (c == single) {
        cn.basis = 0;
      } else {
        compute_basis(id, c, inner_w, wm, inner_h, hm, inner_w, inner_h, row);
      }
      total_basis += node(c).basis + margin_axis(cs, main, inner_w);
    }
    // Items that together overflow a wrapping container are not stretched across it.
    std::size_t flowing = 0;
    for (NodeId c : n.children) flowing += in_flow(c) ? 1 : 0;
    if (flowing > 1) total_basis += gap(s, main, inner_main) * static_cast<float>(flowing - 1);
    // False when the main size is undefined, as nothing can overflow an open container.
    const bool overflows = main_mode != Mode::undefined && inner_main < total_basis;

    // Lines.
    std::vector<Line> lines;
    const float main_gap = gap(s, main, inner_main);
    const float cross_gap = gap(s, cross, inner_cross);
    {
      std::size_t i = 0;
      const auto& kids = n.children;
      while (i < kids.size()) {
        Line line;
        float consumed_min = 0;
        for (; i < kids.size(); ++i) {
          NodeId c = kids[i];
          if (!in_flow(c)) continue;
          const Style& cs = *node(c).style;
          float child_margin = margin_axis(cs, main, inner_w);
          float lead_gap = line.items.empty() ? 0 : main_gap;
          float b = bound_min_max(cs, main, node(c).basis, main_owner);
          // The test for a non-empty line gives every line at least one item, so an item wider
          // than the container gets its own line and the loop moves on. With 300 inside, a gap of
          // 10 and items of 120, two use 250 and the third would reach 380, so it wraps. An
          // undefined inner size never breaks a line.
          if (consumed_min + b + child_margin + lead_gap > inner_main && wrap && !line.items.empty()) break;
          consumed_min += b + child_margin + lead_gap;
          line.size_consumed += b + child_margin + lead_gap;
          if (flexible(cs)) {
            line.total_grow += cs.grow;
            line.total_shrink_scaled += -cs.shrink * node(c).basis;
          }
          line.items.push_back(c);
        }
        // Growth factors adding up to less than 1 take just that part of the free space: a single
        // item with grow 0.5 and 100 free gains 50, not 100.
        if (line.total_grow > 0 && line.total_grow < 1) line.total_grow = 1;
        if (line.total_shrink_scaled > 0 && line.total_shrink_scaled < 1) line.total_shrink_scaled = 1;
        for (NodeId c : line.items) node(c).line = static_cast<std::uint32_t>(lines.size());
        lines.push_back(std::move(line));
        if (lines.back().items.empty()) break;
      }
      if (lines.empty()) lines.emplace_back();
    }

    float total_cross = 0;
    float max_main = 0;
    for (std::size_t li = 0; li < lines.size(); ++li) {
      Line& line = lines[li];
      // When measuring with the cross size known, only the main extent is wanted, and justify()
      // can add that up from the bases without laying out the items.
      const bool can_skip_flex = !perform && cross_mode == Mode::exactly;
      float line_inner_main = inner_main;
      bool size_based_on_content = false;
      // Without an exact main size the content decides the line's room. Content below the node's
      // minimum gets the minimum and content above its maximum gets the maximum, which leaves
      // space to share or to take back. In between, the content size stands and nothing is left
      // over.
      if (main_mode != Mode::exactly) {
        float mn = min_dim(s, main, main_owner), mx = max_dim(s, main, main_owner);
        float min_inner = defined(mn) ? mn - pb_main : kUnbounded;
        float max_inner = defined(mx) ? mx - pb_main : kUnbounded;
        if (defined(min_inner) && line.size_consumed < min_inner) {
          line_inner_main = min_inner;
        } else if (defined(max_inner) && line.size_consumed > max_inner) {
          line_inner_main = max_inner;
        } else {
          if (line.total_grow == 0 || s.grow == 0) line_inner_main = line.size_consumed;
          size_based_on_content = true;
        }
      }
      line.remaining = 0;
      if (!size_based_on_content && defined(line_inner_main)) {
        line.remaining = line_inner_main - line.size_consumed;
      } else if (line.size_consumed < 0) {
        // Negative margins can bring the total below zero, and the shortfall then counts as free
        // space.
        line.remaining = -line.size_consumed;
      }
      if (!can_skip_flex) {
        // first_pass changes remaining, so the starting value is kept. What the items did not
        // absorb goes to justify(): with 100 free and one growing item that reaches its maximum
        // after 60, 40 is left.
        float original = line.remaining;
        first_pass(line, main, main_owner, line_inner_main, inner_w);
        float distributed = second_pass(id, line, row, main, cross, main_owner, line_inner_main, inner_cross, inner_w,
                                        inner_h, overflows, cross_mode, perform);
        line.remaining = original - distributed;
      }
      justify(id, line, main, cross, reverse, main_mode, main_owner, ow, line_inner_main, inner_cross, inner_w,
              perform, can_skip_flex);

      float container_cross = inner_cross;
      if (cross_mode != Mode::exactly) {
        container_cross = bound(s, cross, line.cross_dim + pb_cross, cross_owner, ow) - pb_cross;
      }
      // A single line in a container of fixed cross size fills it, so stretched items get the
      // container's full cross size instead of the largest item's.
      if (!wrap && cross_mode == Mode::exactly) line.cross_dim = inner_cross;
      if (!wrap) line.cross_dim = bound(s, cross, line.cross_dim + pb_cross, cross_owner, ow) - pb_cross;

      if (perform) {
        for (NodeId c : line.items) {
          Node& cn = node(c);
          const Style& cs = *cn.style;
          float lead_cross = lead_pb_cross;
          AlignItems al = align_of(s, cs);
          if (al == AlignItems::stretch) {
            // These items were only measured by second_pass, because the line's cross size was not
            // known then, and are placed now. An item with a definite cross size has already been
            // placed.
            if (!definite(cs, cross, inner_cross)) {
              float child_main = measured(c, main) + margin_axis(cs, main, inner_w);
              float child_cross = line.cross_dim;
              Mode mm = Mode::exactly, cm = Mode::exactly;
              constrain_max(cs, main, line_inner_main, inner_w, mm, child_main);
              constrain_max(cs, cross, inner_cross, inner_w, cm, child_cross);
              float cw = row ? child_main : child_cross;
              float ch = row ? child_cross : child_main;
              // When a wrapping container does not stretch its lines, the item's cross dimension
              // is left open and it keeps the size of its content.
              bool cross_no_grow = s.align_content != AlignContent::stretch && wrap;
              Mode cwm = !defined(cw) || (!row && cross_no_grow) ? Mode::undefined : Mode::exactly;
              Mode chm = !defined(ch) || (row && cross_no_grow) ? Mode::undefined : Mode::exactly;
              layout(c, cw, ch, cwm, chm, inner_w, inner_h, true);
            }
          } else {
            float remaining_cross = container_cross - dim_with_margin(c, cross, inner_w);
            // With 100 inside and an item taking 40 with its margins, centring moves it by 30 and
            // end alignment by 60.
            if (al == AlignItems::center) {
              lead_cross += remaining_cross / 2;
            } else if (al == AlignItems::end) {
              lead_cross += remaining_cross;
            }
          }
          float& pos = cross == Axis::row ? cn.left : cn.top;
          pos += total_cross + lead_cross;
        }
      }
      total_cross += line.cross_dim + (li != 0 ? cross_gap : 0);
      max_main = max_defined(max_main, line.main_dim);
    }

    // Lines across the cross axis.
    if (perform && wrap) {
      float lead_per_line = 0;
      float current = lead_pb_cross;
      float extra_per_line = 0;
      // The cross size to fill is the exact one offered, else the style's own, else what the lines
      // need, in which case no space is left unless a limit of the node changes it.
      float unclamped = cross_mode == Mode::exactly                ? inner_cross + pb_cross
                        : definite(s, cross, cross_owner) ? resolved_dim(s, cross, cross_owner)
                                                                   : total_cross + pb_cross;
      float inner_cross_dim = bound(s, cross, unclamped, cross_owner, ow) - pb_cross;
      float remaining = inner_cross_dim - total_cross;
      float count = static_cast<float>(lines.size());
      AlignContent ac = s.align_content;
      // Overflowing lines are not spread or stretched by a negative amount. The end and center
      // settings keep the negative value and let the lines stick out at the start.
      if (remaining < 0) {
        if (ac == AlignContent::stretch || ac == AlignContent::space_between) ac = AlignContent::start;
        if (ac == AlignContent::space_around) ac = AlignContent::start;
      }
      switch (ac) {
        case AlignContent::end: current += remaining; break;
        case AlignContent::center: current += remaining / 2; break;
        case AlignContent::stretch: extra_per_line = remaining / count; break;
        // With two lines and 40 to spare, the first line starts 10 in and 20 is added between the
        // lines.
        case AlignContent::space_around:
          current += remaining / (2 * count);
          lead_per_line = remaining / count;
          break;
        case AlignContent::space_between:
          if (lines.size() > 1) lead_per_line = remaining / (count - 1);
          break;
        case AlignContent::start: break;
      }
      for (std::size_t li = 0; li < lines.size(); ++li) {
        Line& line = lines[li];
        float line_height = 0;
        for (NodeId c : line.items) line_height = max_defined(line_height, dim_with_margin(c, cross, inner_w));
        if (li != 0) current += cross_gap;
        line_height += extra_per_line;
        for (NodeId c : line.items) {
          Node& cn = node(c);
          const Style& cs = *cn.style;
          float& pos = cross == Axis::row ? cn.left : cn.top;
          switch (align_of(s, cs)) {
            case AlignItems::auto_:
            case AlignItems::start: pos = current + zero_nan(lead_margin(cs, cross, inner_w)); break;
            case AlignItems::end:
              pos = current + line_height - zero_nan(trail_margin(cs, cross, inner_w)) - measured(c, cross);
              break;
            case AlignItems::center: pos = current + (line_height - measured(c, cross)) / 2; break;
            case AlignItems::stretch: {
              pos = current + zero_nan(lead_margin(cs, cross, inner_w));
              // The line may have grown by its share of the spare space since the item was placed,
              // so it is laid out again at the line's full cross size.
              if (!definite(cs, cross, inner_cross)) {
                float cw = row ? cn.measured_w + margin_axis(cs, main, inner_w) : line_height;
                float ch = row ? line_height : cn.measured_h + margin_axis(cs, main, inner_w);
                if (!(near(cw, cn.measured_w) && near(ch, cn.measured_h))) {
                  layout(c, cw, ch, Mode::exactly, Mode::exactly, inner_w, inner_h, true);
                }
              }
              break;
            }
          }
        }
        current += lead_per_line + line_height;
      }
    }

    // The node's own size.
    Node& self = node(id);
    self.measured_w = bound(s, Axis::row, aw - mrow, ow, ow);
    self.measured_h = bound(s, Axis::column, ah - mcol, oh, ow);
    float& self_main = row ? self.measured_w : self.measured_h;
    float& self_cross = row ? self.measured_h : self.measured_w;
    // An axis that was not exact takes its size from the content. max_main already contains the
    // padding and border that justify() added, while total_cross does not, so they are added in
    // the cross case.
    if (main_mode != Mode::exactly) self_main = bound(s, main, max_main, main_owner, ow);
    if (cross_mode != Mode::exactly) self_cross = bound(s, cross, total_cross + pb_cross, cross_owner, ow);

    if (!perform) return;
    // Mirrors the cross positions: in a height of 100, an item of 20 placed at 10 moves to 70.
    // This needs self_cross in its final form.
    if (s.wrap == FlexWrap::wrap_reverse) {
      for (NodeId c : n.children) {
        if (!in_flow(c)) continue;
        Node& cn = node(c);
        float& pos = cross == Axis::row ? cn.left : cn.top;
        pos = self_cross - pos - measured(c, cross);
      }
    }
    // Main positions were counted from the far edge up to here. In a width of 300, an item of 50
    // at 0 ends up at 250.
    if (reverse) {
      for (NodeId c : n.children) {
        if (!in_flow(c)) continue;
        Node& cn = node(c);
        float& pos = main == Axis::row ? cn.left : cn.top;
        pos = self_main - measured(c, main) - pos;
      }
    }
    for (NodeId c : n.children) {
      if (!in_flow(c)) continue;
      // A relative item moves by its insets after it has been placed.
      Node& cn = node(c);
      const Style& cs = *cn.style;
      // The left inset wins over the right and the top over the bottom. A right inset of 10 moves
      // the item 10 to the left. The siblings keep their places, since the lines are already done.
      float l = resolve(cs.inset.left, inner_w), r = resolve(cs.inset.right, inner_w);
      float t = resolve(cs.inset.top, inner_h), b = resolve(cs.inset.bottom, inner_h);
      cn.left += defined(l) ? l : defined(r) ? -r : 0;
      cn.top += defined(t) ? t : defined(b) ? -b : 0;
    }
    for (NodeId c : n.children) {
      const Style& cs = *node(c).style;
      if (cs.display != DisplayMode::none && cs.position == Position::absolute) layout_absolute(id, c, wm);
    }
  }

  // Dropping has_layout matters as well: otherwise a placing with the old inputs would be answered
  // from the cache and the subtree would keep its zeros.
  void zero_out(NodeId id) {
    Node& n = node(id);
    n.measured_w = n.measured_h = n.width = n.height = n.left = n.top = 0;
    n.has_layout = false;
    for (NodeId c : n.children) zero_out(c);
  }

  // Finds the items that would pass a limit when the free space is shared by weight. Their change
  // is taken out of remaining and their weight out of the totals, so second_pass shares the rest
  // among the others. With 200 free and two items of basis 0 and grow 1, one capped at 50, 150
  // remains at a total of 1 and the other gets it.
  void first_pass(Line& line, Axis main, float main_owner, float inner_main, float inner_w) {
    float delta = 0;
    for (NodeId c : line.items) {
      const Style& cs = *node(c).style;
      float b = bound_min_max(cs, main, node(c).basis, main_owner);
      if (line.remaining < 0) {
        float scaled = -cs.shrink * b;
        if (scaled != 0) {
          float base = b + line.remaining / line.total_shrink_scaled * scaled;
          float bounded = bound(cs, main, base, inner_main, inner_w);
          if (defined(base) && defined(bounded) && base != bounded) {
            delta += bounded - b;
            line.total_shrink_scaled -= -cs.shrink * node(c).basis;
          }
        }
      } else if (line.remaining > 0) {
        if (cs.grow != 0) {
          float base = b + line.remaining / line.total_grow * cs.grow;
          float bounded = bound(cs, main, base, inner_main, inner_w);
          if (defined(base) && defined(bounded) && base != bounded) {
            delta += bounded - b;
            line.total_grow -= cs.grow;
          }
        }
      }
    }
    line.remaining -= delta;
  }

  // Gives each item its final main size, lays it out, and returns the total change from the
  // clamped bases so the caller can work out what space is left.
  float second_pass(NodeId parent, Line& line, bool row, Axis main, Axis cross, float main_owner, float inner_main,
                    float inner_cross, float inner_w, float inner_h, bool overflows, Mode cross_mode, bool perform) {
    const Style& ps = *node(parent).style;
    const bool wrap = ps.wrap != FlexWrap::no_wrap;
    float delta = 0;
    for (NodeId c : line.items) {
      const Style& cs = *node(c).style;
      float b = bound_min_max(cs, main, node(c).basis, main_owner);
      float updated = b;
      if (line.remaining < 0) {
        float scaled = -cs.shrink * b;
        if (scaled != 0) {
          // Shrinking is weighted by size: 60 too much over bases of 100 and 200 with shrink 1
          // gives 100 + (-60 / -300) * -100 = 80, and 160 for the other. The total is 0 when
          // first_pass has taken out the weights, and then there is no division; bound() brings
          // the size to its limit.
          float size = line.total_shrink_scaled == 0 ? b + scaled : b + (line.remaining / line.total_shrink_scaled) * scaled;
          updated = bound(cs, main, size, inner_main, inner_w);
        }
      } else if (line.remaining > 0) {
        if (cs.grow != 0) updated = bound(cs, main, b + line.remaining / line.total_grow * cs.grow, inner_main, inner_w);
      }
      delta += updated - b;
      float margin_main = margin_axis(cs, main, inner_w);
      float margin_cross = margin_axis(cs, cross, inner_w);
      float child_main = updated + margin_main;
      Mode main_m = Mode::exactly;
      float child_cross;
      Mode cross_m;
      bool stretch = align_of(ps, cs) == AlignItems::stretch;
      // The item can be stretched at once only when the container's cross size is exact. Otherwise
      // that size is at most a limit here, and the stretching waits for the line's size.
      if (defined(inner_cross) && !definite(cs, cross, inner_cross) && cross_mode == Mode::exactly &&
          !(wrap && overflows) && stretch) {
        child_cross = inner_cross;
        cross_m = Mode::exactly;
      } else if (!definite(cs, cross, inner_cross)) {
        child_cross = inner_cross;
        cross_m = defined(child_cross) ? Mode::at_most : Mode::undefined;
      } else {
        child_cross = resolved_dim(cs, cross, inner_cross) + margin_cross;
        // A fraction of a cross size that is itself not settled is not binding, so the item is
        // measured with that dimension open.
        bool loose = dimension(cs, cross).unit == Length::Unit::fraction && cross_mode != Mode::exactly;
        cross_m = !defined(child_cross) || loose ? Mode::undefined : Mode::exactly;
      }
      constrain_max(cs, main, inner_main, inner_w, main_m, child_main);
      constrain_max(cs, cross, inner_cross, inner_w, cross_m, child_cross);
      // A stretched item gets its placing in compute_node's alignment step, so here it is only
      // measured; placing it now would do its subtree's work twice.
      bool needs_stretch = !definite(cs, cross, inner_cross) && stretch;
      float cw = row ? child_main : child_cross;
      float ch = row ? child_cross : child_main;
      Mode cwm = row ? main_m : cross_m;
      Mode chm = row ? cross_m : main_m;
      layout(c, cw, ch, cwm, chm, inner_w, inner_h, perform && !needs_stretch);
    }
    return delta;
  }

  // Places a line's items along the main axis and sets the line's main_dim and cross_dim, which
  // compute_node uses for alignment and for the node's own size. It must run after second_pass,
  // whose measured sizes it adds up.
  void justify(NodeId id, Line& line, Axis main, Axis cross, bool reverse, Mode main_mode, float main_owner, float ow,
               float inner_main, float inner_cross, float inner_w, bool perform, bool can_skip_flex) {
    const Style& s = *node(id).style;
    float lead_pb_main = start_pb(s, main, reverse, ow);
    float trail_pb_main = reverse ? lead_pb(s, main, ow) : trail_pb(s, main, ow);
    float main_gap = gap(s, main, inner_main);
    // A container with only an upper limit hugs its items, so spare space is dropped except what
    // its minimum requires. With a minimum of 200, padding and border of 20 and items using 150,
    // 30 is left to distribute.
    if (main_mode == Mode::at_most && line.remaining > 0) {
      float mn = min_dim(s, main, main_owner);
      if (defined(mn)) {
        float min_avail = mn - lead_pb_main - trail_pb_main;
        float occupied = inner_main - line.remaining;
        line.remaining = max_defined(0.f, min_avail - occupied);
      } else {
        line.remaining = 0;
      }
    }
    float leading = 0;
    float between = main_gap;
    Justify j = s.justify;
    // Items that overflow are not spread by a negative amount, but center and end still shift them
    // towards or past the start.
    if (line.remaining < 0 &&
        (j == Justify::space_between || j == Justify::space_around || j == Justify::space_evenly))
      j = Justify::start;
    float count = static_cast<float>(line.items.size());
    // With three items and 60 to spare, center starts at 30, space_between adds 30 between items,
    // space_evenly puts 15 in each of the four spaces, and space_around starts at 10 and adds 20
    // between. These come on top of the style's gap.
    switch (j) {
      case Justify::center: leading = line.remaining / 2; break;
      case Justify::end: leading = line.remaining; break;
      case Justify::space_between:
        if (line.items.size() > 1) between += line.remaining / (count - 1);
        break;
      case Justify::space_evenly:
        leading = line.remaining / (count + 1);
        between += leading;
        break;
      case Justify::space_around:
        leading = 0.5f * line.remaining / count;
        between += leading * 2;
        break;
      case Justify::start: break;
    }
    // Serves as the running offset of the next item during the loop and, once the trailing padding
    // and border are added, as the line's full main size.
    line.main_dim = lead_pb_main + leading;
    line.cross_dim = 0;
    for (std::size_t k = 0; k < line.items.size(); ++k) {
      NodeId c = line.items[k];
      Node& cn = node(c);
      if (perform) {
        float& pos = main == Axis::row ? cn.left : cn.top;
        pos += line.main_dim;
      }
      if (k + 1 < line.items.size()) line.main_dim += between;
      // The items were not laid out in this pass, so their measured sizes may be from another one;
      // the basis is used instead.
      if (can_skip_flex) {
        line.main_dim += margin_axis(*cn.style, main, inner_w) + cn.basis;
        line.cross_dim = inner_cross;
      } else {
        line.main_dim += dim_with_margin(c, main, inner_w);
        line.cross_dim = max_defined(line.cross_dim, dim_with_margin(c, cross, inner_w));
      }
    }
    line.main_dim += trail_pb_main;
  }

  // Sizes and places an absolute child against the parent's padding box, its measured size less
  // its borders. The parent's measured size must therefore be final. Fractions in the child's
  // insets, margins and size refer to that box.
  void layout_absolute(NodeId parent, NodeId child, Mode wm) {
    Node& p = node(parent);
    const Style& ps = *p.style;
    const Style& cs = *node(child).style;
    const bool main_row = is_row(ps.direction);
    float cbw = p.measured_w - ps.border.left - ps.border.right;
    float cbh = p.measured_h - ps.border.top - ps.border.bottom;
    float mrow = margin_axis(cs, Axis::row, cbw), mcol = margin_axis(cs, Axis::column, cbw);
    float cw = kUnbounded, ch = kUnbounded;
    float l = resolve(cs.inset.left, cbw), r = resolve(cs.inset.right, cbw);
    float t = resolve(cs.inset.top, cbh), b = resolve(cs.inset.bottom, cbh);
    // A definite size wins over the insets. Without one, two opposite insets stretch the child: a
    // parent of 200 with borders of 1 and insets of 10 and 20 leaves 168.
    if (definite(cs, Axis::row, cbw)) {
      cw = resolved_dim(cs, Axis::row, cbw) + mrow;
    } else if (defined(l) && defined(r)) {
      cw = bound(cs, Axis::row, p.measured_w - ps.border.left - ps.border.right - (l + r), cbw, cbw);
    }
    if (definite(cs, Axis::column, cbh)) {
      ch = resolved_dim(cs, Axis::column, cbh) + mcol;
    } else if (defined(t) && defined(b)) {
      ch = bound(cs, Axis::column, p.measured_h - ps.border.top - ps.border.bottom - (t + b), cbh, cbw);
    }
    // A dimension still open is found by measuring first, so that the placing call below can have
    // two exact sizes.
    if (!defined(cw) || !defined(ch)) {
      Mode cwm = defined(cw) ? Mode::exactly : Mode::undefined;
      Mode chm = defined(ch) ? Mode::exactly : Mode::undefined;
      // In a column parent whose width is constrained, the child may not measure wider than the
      // padding box, so long text wraps there.
      if (!main_row && !defined(cw) && wm != Mode::undefined && defined(cbw) && cbw > 0) {
        cw = cbw;
        cwm = Mode::at_most;
      }
      layout(child, cw, ch, cwm, chm, cbw, cbh, false);
      cw = node(child).measured_w + mrow;
      ch = node(child).measured_h + mcol;
    }
    layout(child, cw, ch, Mode::exactly, Mode::exactly, cbw, cbh, true);
    // Placed from its leading inset, else its trailing one, else at the padding box's start.
    auto place = [](float lead, float trail, float lead_border, float trail_border, float lead_margin,
                    float trail_margin, float parent, float size) {
      if (defined(lead)) return lead + lead_border + lead_margin;
      // Counts back from the parent's far edge: 200 less a border of 1, a size of 50, a margin of
      // 4 and an inset of 10 is 135.
      if (defined(trail)) return parent - trail_border - size - trail_margin - trail;
      return lead_border + lead_margin;
    };
    Node& c = node(child);
    c.left = place(l, r, ps.border.left, ps.border.right, zero_nan(resolve(cs.margin.left, cbw)),
                   zero_nan(resolve(cs.margin.right, cbw)), p.measured_w, c.measured_w);
    c.top = place(t, b, ps.border.top, ps.border.bottom, zero_nan(resolve(cs.margin.top, cbw)),
                  zero_nan(resolve(cs.margin.bottom, cbw)), p.measured_h, c.measured_h);
  }
};

// Keeps a pointer to the style, not a copy, so the caller must keep the style alive and in place
// until its last compute(). The id returned is the node's index.
LayoutTree::NodeId LayoutTree::add(const Style& style, MeasureFn measure) {
  Node n;
  n.style = &style;
  n.measure = std::move(measure);
  nodes_.push_back(std::move(n));
  return static_cast<NodeId>(nodes_.size() - 1);
}

// Children are laid out in the order they are added. Both ids must have come from add(), as the
// parent's is used directly as an index.
void LayoutTree::add_child(NodeId parent, NodeId child) { nodes_[parent].children.push_back(child); }

void LayoutTree::compute(NodeId root, Size available, float rem_px) {
  // Caches are keyed by the space offered and not by style, so results from an earlier run could
  // be stale if a style or the rem size has changed since.
  for (Node& n : nodes_) {
    n.measures.clear();
    n.has_layout = false;
    n.basis_done = false;
  }
  measure_calls_ = 0;
  Ctx cx{*this, rem_px};
  const Style& s = *nodes_[root].style;
  float ow = available.width, oh = available.height;
  // A root sized by its style takes that size; else at most its maximum; else the space given.
  auto root_size = [&](Axis a, float owner) -> std::pair<float, Mode> {
    // Margins are added because layout() takes them off again. A root of width 300 with margins of
    // 10 is handed 320 and measures 300.
    if (cx.definite(s, a, owner)) return {cx.resolved_dim(s, a, owner) + cx.margin_axis(s, a, ow), Mode::exactly};
    if (float mx = cx.max_dim(s, a, owner); defined(mx)) return {mx, Mode::at_most};
    // An unsized root fills the space given: 800 wide with margins of 10 it measures 780. Without
    // a given size it takes that of its content.
    return {owner, defined(owner) ? Mode::exactly : Mode::undefined};
  };
  auto [w, wm] = root_size(Axis::row, ow);
  auto [h, hm] = root_size(Axis::column, oh);
  cx.layout(root, w, h, wm, hm, ow, oh, true);
  // compute_node positions a node's children but not the node itself, so the root, having no
  // parent, gets its position here.
  Node& r = nodes_[root];
  r.left = Ctx::zero_nan(cx.lead_margin(s, Axis::row, ow));
  r.top = Ctx::zero_nan(cx.lead_margin(s, Axis::column, ow));
}

}  // namespace olva::ui
