#pragma once
// The layout engine: a flexbox subset (direction, wrap, grow and shrink, basis, sizes in px, rem
// and fractions, minimums and maximums, margins, padding, borders, gaps, justify and align, and
// absolute placement by insets) over a tree of nodes that point at their styles.
//
// It follows the sizing model of yoga (the engine its tests compare it with): each node is sized
// under a mode per axis (exactly, at most, or unbounded) and measures its content within that; a
// node with a measure callback (text, custom elements) is asked for its size the same way.
// Minimum sizes default to none, which is what `min-width: 0` gives on the web.
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "ui/geometry.h"
#include "ui/style.h"

namespace olva::ui {

/// How a size is given to a node being measured.
enum class MeasureMode : std::uint8_t { undefined, exactly, at_most };

/// What a measure callback is asked: the space for its content (not counting padding and border);
/// a width or height is NaN when its mode is `undefined`.
struct MeasureInput {
  float width = 0;
  MeasureMode width_mode = MeasureMode::undefined;
  float height = 0;
  MeasureMode height_mode = MeasureMode::undefined;
};
using MeasureFn = std::function<Size(const MeasureInput&)>;

/// Unbounded space: the node takes the size of its content.
inline constexpr float kUnbounded = std::numeric_limits<float>::quiet_NaN();

class LayoutTree {
 public:
  using NodeId = std::uint32_t;

  /// A node with `style`, which must outlive the tree's use. A node with `measure` and no children
  /// is sized by it.
  NodeId add(const Style& style, MeasureFn measure = {});
  void add_child(NodeId parent, NodeId child);
  const std::vector<NodeId>& children(NodeId id) const { return nodes_[id].children; }
  std::size_t size() const { return nodes_.size(); }
  void clear() { nodes_.clear(); }

  /// Lays out the tree under `root` in `available` (kUnbounded for a side: as large as its
  /// content), with `rem_px` pixels to a rem.
  void compute(NodeId root, Size available, float rem_px);
  /// The node's border box, its origin relative to its parent's border box.
  Bounds bounds(NodeId id) const {
    const Node& n = nodes_[id];
    return {{n.left, n.top}, {n.width, n.height}};
  }
  /// How many times measure callbacks ran in the last compute (the caches' effect shows here).
  std::size_t measure_calls() const { return measure_calls_; }

 private:
  struct CacheEntry {
    float aw, ah;
    MeasureMode wm, hm;
    float ow, oh;
    float width, height;
  };
  struct Node {
    const Style* style = nullptr;
    MeasureFn measure;
    std::vector<NodeId> children;
    // scratch of a pass
    float measured_w = 0, measured_h = 0;
    float basis = 0;
    bool basis_done = false;
    std::uint32_t line = 0;
    // the final layout
    float left = 0, top = 0, width = 0, height = 0;
    std::vector<CacheEntry> measures;
    bool has_layout = false;
    CacheEntry layout{};
  };
  struct Ctx;

  std::vector<Node> nodes_;
  std::size_t measure_calls_ = 0;
};

}  // namespace olva::ui
