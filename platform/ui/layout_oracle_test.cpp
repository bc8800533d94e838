// The layout engine against yoga-layout (tests/peers/yoga/layout.mjs) on generated trees.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "base/json/parse.h"
#include "base/testing/folders.h"
#include "base/testing/temp.h"
#include "ui/layout.h"

namespace olva::ui {
namespace {

/// A leaf that measures like wrapped words: n words of width ww on lines of height lh (the oracle
/// script measures the same way).
struct Words {
  int n, ww, lh;
  Size operator()(const MeasureInput& in) const {
    int per_line = n;
    if (in.width_mode != MeasureMode::undefined)
      per_line = std::max(1, static_cast<int>(std::floor(in.width / static_cast<float>(ww) + 1e-4f)));
    per_line = std::min(per_line, n);
    int lines = (n + per_line - 1) / per_line;
    float w = in.width_mode == MeasureMode::exactly ? in.width : static_cast<float>(per_line * ww);
    if (in.width_mode == MeasureMode::undefined) w = static_cast<float>(n * ww);
    float h = static_cast<float>(lines * lh);
    if (in.height_mode == MeasureMode::exactly) h = in.height;
    else if (in.height_mode == MeasureMode::at_most) h = std::min(h, in.height);
    return {w, h};
  }
};

struct Gen {
  std::mt19937 rng;
  std::deque<Style> styles;  // stable addresses for the tree
  LayoutTree tree;

  int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
  bool chance(int percent) { return pick(100) < percent; }

  std::string length(Length& out, bool allow_fraction, int max_px) {
    int k = pick(10);
    if (k < 5) {
      out = auto_length();
      return "\"auto\"";
    }
    if (k < 8 || !allow_fraction) {
      int v = pick(max_px + 1);
      out = px(static_cast<float>(v));
      return std::to_string(v);
    }
    int pct = 25 * (1 + pick(4));
    out = fraction(pct / 100.0f);
    return "\"" + std::to_string(pct) + "%\"";
  }

  std::string edges(Edges<Length>& out, int max_px) {
    int v[4];
    for (int& x : v) x = chance(60) ? 0 : pick(max_px + 1);
    out = {px(float(v[0])), px(float(v[1])), px(float(v[2])), px(float(v[3]))};
    return "[" + std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]) + "," +
           std::to_string(v[3]) + "]";
  }

  /// A node and its subtree; its JSON goes to `json`. Items of a wrapping container get no margins:
  /// yoga places those by rules of its own there (a start-aligned item loses its leading margin,
  /// a stretched one grows by its cross margins), where ours follow the web.
  /// Relative insets only under a parent that neither wraps nor reverses: yoga moves such an item
  /// along the reversed axis, and loses the move in wrapping lines.
  /// Fractions only of a parent sized in pixels: yoga resolves them against an indefinite size.
  LayoutTree::NodeId node(int depth, bool root, std::string& json, bool in_wrap = false, bool in_reverse = false,
                          bool sized_parent = false) {
    Style& s = styles.emplace_back();
    std::ostringstream j;
    j << "{";
    auto field = [&](const char* name, const std::string& v) { j << "\"" << name << "\":" << v << ","; };
    int dir = pick(4);
    s.direction = static_cast<FlexDirection>(dir);
    bool is_row = dir == 0 || dir == 2;
    field("dir", std::to_string(dir));
    int wrap = chance(30) ? 1 : 0;  // wrap-reverse is left out: yoga mirrors margins there
    s.wrap = static_cast<FlexWrap>(wrap);
    field("wrap", std::to_string(wrap));
    int ai = 1 + pick(4);
    s.align_items = static_cast<AlignItems>(ai);
    field("ai", std::to_string(ai));
    int as = chance(70) ? 0 : pick(5);
    s.align_self = static_cast<AlignItems>(as);
    field("as", std::to_string(as));
    // Spaced lines are left out: yoga stretches items of such lines by the space between them.
    int ac = pick(4);
    s.align_content = static_cast<AlignContent>(ac);
    field("ac", std::to_string(ac));
    int jc = pick(6);
    s.justify = static_cast<Justify>(jc);
    field("jc", std::to_string(jc));
    int grow = chance(60) ? 0 : 1 + pick(2);
    s.grow = static_cast<float>(grow);
    field("grow", std::to_string(grow));
    int shrink = chance(70) ? 1 : 0;
    s.shrink = static_cast<float>(shrink);
    field("shrink", std::to_string(shrink));
    // No fraction bases: yoga keeps the first one it resolved for the whole layout.
    field("basis", length(s.basis, false, 120));
    field("w", length(s.width, sized_parent, 220));
    field("h", length(s.height, sized_parent, 220));
    if (wrap) {
      // A wrapping container gets its main size: offered only "at most" a size, yoga sizes it by
      // rules of its own (all of it when the items overflow, unless a minimum made them).
      int v = 40 + pick(200);
      (is_row ? s.width : s.height) = px(float(v));
      field(is_row ? "w" : "h", std::to_string(v));
    }
    if (chance(15)) {
      int v = pick(100);
      s.min_width = px(float(v));
      field("minw", std::to_string(v));
    }
    if (chance(15)) {
      int v = pick(100);
      s.min_height = px(float(v));
      field("minh", std::to_string(v));
    }
    if (chance(15)) {
      // Never under the minimum: the two engines settle that conflict differently.
      int v = std::max(20 + pick(200), static_cast<int>(s.min_width.value) + pick(50));
      s.max_width = px(float(v));
      field("maxw", std::to_string(v));
    }
    if (chance(15)) {
      int v = std::max(20 + pick(200), static_cast<int>(s.min_height.value) + pick(50));
      s.max_height = px(float(v));
      field("maxh", std::to_string(v));
    }
    if (!root && !in_wrap) field("margin", edges(s.margin, 8));
    field("padding", edges(s.padding, 8));
    {
      int v[4];
      for (int& x : v) x = chance(70) ? 0 : pick(4);
      s.border = {float(v[0]), float(v[1]), float(v[2]), float(v[3])};
      field("border", "[" + std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]) + "," +
                          std::to_string(v[3]) + "]");
    }
    if (chance(30)) {
      int c = pick(10), r = pick(10);
      s.column_gap = px(float(c));
      s.row_gap = px(float(r));
      field("cgap", std::to_string(c));
      field("rgap", std::to_string(r));
    }
    if (!root && chance(10)) {
      // Absolute boxes are placed from their left and top, sized by width and height or insets.
      s.position = Position::absolute;
      field("abs", "true");
      int l = pick(60), t = pick(60);
      std::string r = "null", b = "null";
      s.inset = {px(float(t)), auto_length(), auto_length(), px(float(l))};
      if (chance(40)) {
        int v = pick(60);
        s.inset.right = px(float(v));
        r = std::to_string(v);
      }
      if (chance(40)) {
        int v = pick(60);
        s.inset.bottom = px(float(v));
        b = std::to_string(v);
      }
      field("inset", "[" + std::to_string(t) + "," + r + "," + b + "," + std::to_string(l) + "]");
    }
    if (!root && !in_wrap && !in_reverse && s.position == Position::relative && chance(5)) {
      int l = pick(20), t = pick(20);
      s.inset = {px(float(t)), auto_length(), auto_length(), px(float(l))};
      field("inset", "[" + std::to_string(t) + ",null,null," + std::to_string(l) + "]");
    }
    if (!root && chance(3)) {
      s.display = DisplayMode::none;
      field("none", "true");
    }
    int kids = depth >= 3 ? 0 : pick(depth == 0 ? 6 : 5);
    MeasureFn measure;
    // Measured leaves get no basis, minimum or maximum: yoga then reuses a measurement taken at
    // another width (its cache takes the bounded size for the new one).
    if (kids == 0 && chance(50) && s.min_width.is_auto() && s.max_width.is_auto() && s.min_height.is_auto() &&
        s.max_height.is_auto() && s.basis.is_auto()) {
      Words w{1 + pick(8), 5 + pick(30), 10 + pick(10)};
      measure = w;
      field("m", "{\"n\":" + std::to_string(w.n) + ",\"ww\":" + std::to_string(w.ww) + ",\"lh\":" + std::to_string(w.lh) + "}");
    }
    LayoutTree::NodeId id = tree.add(s, std::move(measure));
    j << "\"children\":[";
    for (int k = 0; k < kids; ++k) {
      std::string child;
      LayoutTree::NodeId c = node(depth + 1, false, child, s.wrap != FlexWrap::no_wrap,
                                  s.direction == FlexDirection::row_reverse || s.direction == FlexDirection::column_reverse,
                                  s.width.unit == Length::Unit::px && s.height.unit == Length::Unit::px &&
                                      s.max_width.is_auto() && s.max_height.is_auto() && s.min_width.is_auto() &&
                                      s.min_height.is_auto() && s.grow == 0 && s.shrink == 0);
      tree.add_child(id, c);
      j << (k ? "," : "") << child;
    }
    j << "]}";
    json = j.str();
    return id;
  }
};

float num(const base::json::Value& v) {
  if (v.is_f64()) return static_cast<float>(v.as_f64());
  if (v.is_i64()) return static_cast<float>(v.as_i64());
  if (v.is_u64()) return static_cast<float>(v.as_u64());
  return std::nanf("");
}

/// Builds a tree from the oracle's JSON form (for laying out one tree by hand while debugging).
LayoutTree::NodeId from_json(const base::json::Value& v, std::deque<Style>& styles, LayoutTree& tree) {
  Style& s = styles.emplace_back();
  auto get = [&](const char* k) -> const base::json::Value* {
    const base::json::Value* last = nullptr;  // a repeated key counts as in JavaScript: the last one
    for (const auto& [key, val] : v.as_object())
      if (key == k) last = &val;
    return last;
  };
  auto len = [&](const char* k, Length& out) {
    if (auto* x = get(k)) {
      if (x->is_string()) {
        const std::string& t = x->as_string();
        out = t == "auto" ? auto_length() : fraction(std::stof(t) / 100);
      } else {
        out = px(num(*x));
      }
    }
  };
  auto i = [&](const char* k, int d) { auto* x = get(k); return x ? static_cast<int>(num(*x)) : d; };
  s.direction = static_cast<FlexDirection>(i("dir", 0));
  s.wrap = static_cast<FlexWrap>(i("wrap", 0));
  s.align_items = static_cast<AlignItems>(i("ai", 4));
  s.align_self = static_cast<AlignItems>(i("as", 0));
  s.align_content = static_cast<AlignContent>(i("ac", 0));
  s.justify = static_cast<Justify>(i("jc", 0));
  s.grow = static_cast<float>(i("grow", 0));
  s.shrink = static_cast<float>(i("shrink", 1));
  len("basis", s.basis), len("w", s.width), len("h", s.height), len("minw", s.min_width), len("minh", s.min_height),
      len("maxw", s.max_width), len("maxh", s.max_height);
  auto edges = [&](const char* k, Edges<Length>& e) {
    if (auto* x = get(k)) {
      const auto& a = x->as_array();
      Length* sides[4] = {&e.top, &e.right, &e.bottom, &e.left};
      for (int n = 0; n < 4; ++n) *sides[n] = a[n].is_null() ? auto_length() : px(num(a[n]));
    }
  };
  edges("margin", s.margin), edges("padding", s.padding), edges("inset", s.inset);
  if (auto* x = get("border")) {
    const auto& a = x->as_array();
    s.border = {num(a[0]), num(a[1]), num(a[2]), num(a[3])};
  }
  s.column_gap = px(static_cast<float>(i("cgap", 0)));
  s.row_gap = px(static_cast<float>(i("rgap", 0)));
  if (get("abs")) s.position = Position::absolute;
  if (get("none")) s.display = DisplayMode::none;
  MeasureFn measure;
  if (auto* m = get("m")) {
    int n = 0, ww = 0, lh = 0;
    for (const auto& [key, val] : m->as_object()) (key == "n" ? n : key == "ww" ? ww : lh) = static_cast<int>(num(val));
    measure = Words{n, ww, lh};
  }
  LayoutTree::NodeId id = tree.add(s, std::move(measure));
  if (auto* c = get("children"))
    for (const auto& child : c->as_array()) tree.add_child(id, from_json(child, styles, tree));
  return id;
}

/// Lays out the one tree of `file` (the oracle's JSON form) and prints its boxes in pre-order.
void lay_out_by_hand(const char* file) {
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  auto v = base::json::parse(text.str());
  ASSERT_TRUE(v);
  const auto& t = v->as_array()[0];
  std::deque<Style> styles;
  LayoutTree tree;
  Size available{kUnbounded, kUnbounded};
  const base::json::Value* root = nullptr;
  for (const auto& [key, val] : t.as_object()) {
    if (key == "root") root = &val;
    if (key == "available") available = {num(val.as_array()[0]), num(val.as_array()[1])};
  }
  from_json(*root, styles, tree);
  tree.compute(0, available, 16);
  std::printf("[");
  for (std::size_t n = 0; n < tree.size(); ++n) {
    Bounds b = tree.bounds(static_cast<LayoutTree::NodeId>(n));
    std::printf("%s[%g,%g,%g,%g]", n ? "," : "", b.origin.x, b.origin.y, b.size.width, b.size.height);
  }
  std::printf("]\n");
}

TEST(LayoutOracle, MatchesYogaOnGeneratedTrees) {
  // While debugging a difference: OLVA_LAYOUT_TREE names one tree to lay out and print instead,
  // and OLVA_LAYOUT_DEBUG prints the smallest differing tree.
  if (const char* file = std::getenv("OLVA_LAYOUT_TREE")) return lay_out_by_hand(file);
  auto src = base::testing::source_folder();
  auto script = src / "tests/peers/yoga/layout.mjs";
  if (src.empty() || !std::filesystem::exists(src / "tests/peers/node_modules/yoga-layout") ||
      std::system("node --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node or the yoga-layout peer is not installed (scripts/setup installs them)";

  constexpr int kTrees = 4000;
  std::vector<std::unique_ptr<Gen>> gens;
  std::vector<std::string> jsons;
  std::ostringstream in;
  in << "[";
  for (int i = 0; i < kTrees; ++i) {
    auto g = std::make_unique<Gen>();
    g->rng.seed(1000 + i);
    std::string root;
    g->node(0, true, root);
    // Most roots get a window-sized space; some are laid out at their content's size.
    Size available{400, 300};
    std::string avail = "[400,300]";
    int k = g->pick(10);
    if (k == 0) {
      available = {kUnbounded, kUnbounded};
      avail = "[null,null]";
    } else if (k == 1) {
      available = {250, kUnbounded};
      avail = "[250,null]";
    }
    g->tree.compute(0, available, 16);
    in << (i ? "," : "") << "{\"available\":" << avail << ",\"root\":" << root << "}";
    jsons.push_back("{\"available\":" + avail + ",\"root\":" + root + "}");
    gens.push_back(std::move(g));
  }
  in << "]";
  base::testing::TempDir dir;
  std::ofstream(dir.file("in.json")) << in.str();
  std::string cmd = "node " + script.string() + " " + dir.file("in.json") + " " + dir.file("out.json");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::stringstream text;
  text << std::ifstream(dir.file("out.json")).rdbuf();
  auto judged = base::json::parse(text.str());
  ASSERT_TRUE(judged);
  const auto& want = judged->as_array();
  ASSERT_EQ(want.size(), static_cast<std::size_t>(kTrees));
  int differing = 0;
  int without_answer = 0;
  std::size_t smallest = SIZE_MAX;
  std::string smallest_text;
  for (int i = 0; i < kTrees; ++i) {
    const auto& boxes = want[i].as_array();
    const LayoutTree& tree = gens[i]->tree;
    ASSERT_EQ(boxes.size(), tree.size());
    // A tree yoga gives no finite layout for (NaN from a division by a zero flex factor, which
    // then spreads to what is placed from it) is not compared.
    bool finite = true;
    for (const auto& b : boxes)
      for (const auto& x : b.as_array()) finite = finite && std::isfinite(num(x));
    if (!finite) {
      ++without_answer;
      continue;
    }
    for (std::size_t n = 0; n < boxes.size(); ++n) {
      const auto& b = boxes[n].as_array();
      Bounds got = tree.bounds(static_cast<LayoutTree::NodeId>(n));
      float expect[4] = {num(b[0]), num(b[1]), num(b[2]), num(b[3])};
      float have[4] = {got.origin.x, got.origin.y, got.size.width, got.size.height};
      bool same = true;
      for (int k = 0; k < 4; ++k) same = same && std::fabs(expect[k] - have[k]) <= 0.5f;
      if (!same) {
        if (++differing <= 10)
          std::cerr << "tree " << i << " node " << n << ": yoga " << expect[0] << "," << expect[1] << " "
                        << expect[2] << "x" << expect[3] << ", ours " << have[0] << "," << have[1] << " " << have[2]
                        << "x" << have[3] << "\n";
        if (boxes.size() < smallest) {
          smallest = boxes.size();
          std::ostringstream d;
          d << jsons[i] << "\n";
          for (std::size_t m = 0; m < boxes.size(); ++m) {
            const auto& e = boxes[m].as_array();
            Bounds o = tree.bounds(static_cast<LayoutTree::NodeId>(m));
            d << m << ": yoga " << num(e[0]) << "," << num(e[1]) << " " << num(e[2]) << "x" << num(e[3]) << "  ours "
              << o.origin.x << "," << o.origin.y << " " << o.size.width << "x" << o.size.height << "\n";
          }
          smallest_text = d.str();
        }
        break;
      }
    }
  }
  if (getenv("OLVA_LAYOUT_DEBUG")) std::fprintf(stderr, "%s", smallest_text.c_str());
  // One tree in a thousand may differ: where an item of a wrapping column is itself a row, yoga
  // sometimes sizes it from a pass its final layout does not repeat.
  EXPECT_LE(differing, kTrees / 1000) << "trees that differ from yoga, of " << kTrees;
  EXPECT_LT(without_answer, kTrees / 50) << "trees yoga has no finite layout for";
}

}  // namespace
}  // namespace olva::ui
