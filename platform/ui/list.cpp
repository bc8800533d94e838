/*
 * Builds only the rows near the viewport, in two ways. With one fixed height, visible_range turns
 * the scroll offset into indices by division and uniform_list places each row by multiplication,
 * so neither walks the rows before the view. With differing heights, list sums measured or
 * estimated heights around an anchor row, kept in state that copies of a ListState share. Each
 * list call first folds outside scrolling into the anchor, then derives the pixel offset from it;
 * paint callbacks later write measured heights back and request another draw.
 */
#include "ui/list.h"

#include <algorithm>
#include <cmath>

#include "ui/frame.h"

namespace olva::ui {

ListRange visible_range(const ScrollHandle& scroll, std::size_t count, float item_height, std::size_t overdraw) {
  if (count == 0 || item_height <= 0) return {};
  float top = scroll.offset().y;
  float height = scroll.viewport().height;
  // With offset 240, viewport 100, rows of 24 and overdraw 4, first is 10 and last is ceil(340 /
  // 24) = 15, giving rows 6 up to but not including 19. Negative offsets clamp to zero before the
  // unsigned cast.
  auto first = static_cast<std::size_t>(std::max(0.f, std::floor(top / item_height)));
  auto last = static_cast<std::size_t>(std::max(0.f, std::ceil((top + height) / item_height)));
  ListRange r;
  // The indices are unsigned, so subtracting a larger overdraw would wrap round to a huge start.
  r.start = first > overdraw ? first - overdraw : 0;
  r.end = std::min(count, last + overdraw);
  // An offset past the end, as after the list shrinks, could leave start above end; this makes the
  // range empty instead.
  r.start = std::min(r.start, r.end);
  return r;
}

Element uniform_list(std::string id, std::size_t count, float item_height, ScrollHandle scroll,
                     const std::function<Element(std::size_t)>& row, std::size_t overdraw) {
  ListRange r = visible_range(scroll, count, item_height, overdraw);
  Element list = div().id(std::move(id)).flex_col().track_scroll(scroll);
  // The children are only a slice, so the height of all rows is given explicitly.
  list.on().scroll_content_height = static_cast<float>(count) * item_height;
  for (std::size_t i = r.start; i < r.end; ++i) {
    Element e = row(i);
    if (e.element_id.empty()) e.element_id = "row-" + std::to_string(i);
    e.style.position = Position::absolute;
    e.style.inset.top = px(static_cast<float>(i) * item_height);
    e.style.inset.left = px(0);
    e.style.inset.right = px(0);
    e.style.height = px(item_height);
    list.children.push_back(std::move(e));
  }
  return list;
}

struct ListState::Shared {
  // An empty entry is a row not measured yet, and counts as the estimate in every sum.
  std::vector<std::optional<float>> heights;
  float estimate = 0;
  ScrollHandle scroll;
  std::size_t anchor = 0;      // the first row that shows
  float anchor_offset = 0;     // how far into it
  float applied = 0;           // the offset the list last gave its handle
  float top_of(std::size_t row) const {
    float y = 0;
    for (std::size_t i = 0; i < row && i < heights.size(); ++i) y += heights[i].value_or(estimate);
    return y;
  }
  float total() const { return top_of(heights.size()); }
  /// Keeps the anchor in step with the handle's pixel offset (the wheel moves that).
  void anchor_to(float y) {
    float top = 0;
    for (std::size_t i = 0; i < heights.size(); ++i) {
      float h = heights[i].value_or(estimate);
      // The last row takes any y beyond the content, so the anchor stays a valid index. With
      // heights 20 and 30, y = 35 gives row 1, offset 15.
      if (y < top + h || i + 1 == heights.size()) {
        anchor = i;
        anchor_offset = std::max(0.f, y - top);
        return;
      }
      top += h;
    }
    anchor = 0;
    anchor_offset = 0;
  }
};

ListState::ListState(std::size_t count, float estimate) : shared_(std::make_shared<Shared>()) {
  shared_->heights.resize(count);
  shared_->estimate = estimate;
}

std::size_t ListState::count() const { return shared_->heights.size(); }

void ListState::splice(std::size_t start, std::size_t removed, std::size_t inserted) {
  auto& h = shared_->heights;
  start = std::min(start, h.size());
  removed = std::min(removed, h.size() - start);
  h.erase(h.begin() + static_cast<std::ptrdiff_t>(start), h.begin() + static_cast<std::ptrdiff_t>(start + removed));
  h.insert(h.begin() + static_cast<std::ptrdiff_t>(start), inserted, std::nullopt);
  // An anchor below the replaced rows keeps naming the same row: with anchor 10, three rows
  // removed at 2 and one inserted, it becomes 8.
  if (shared_->anchor >= start + removed) shared_->anchor = shared_->anchor - removed + inserted;
  else if (shared_->anchor >= start) {
    shared_->anchor = start;
    shared_->anchor_offset = 0;
  }
  if (!h.empty()) shared_->anchor = std::min(shared_->anchor, h.size() - 1);
}

std::pair<std::size_t, float> ListState::position() const { return {shared_->anchor, shared_->anchor_offset}; }

void ListState::scroll_to(std::size_t row, float offset_in_row) {
  shared_->anchor = shared_->heights.empty() ? 0 : std::min(row, shared_->heights.size() - 1);
  shared_->anchor_offset = offset_in_row;
  shared_->scroll.set_offset({0, shared_->top_of(shared_->anchor) + offset_in_row});
  // Recorded so that the next list call does not take this jump for wheel movement.
  shared_->applied = shared_->scroll.offset().y;
}

const ScrollHandle& ListState::scroll() const { return shared_->scroll; }

float ListState::top_of(std::size_t row) const { return shared_->top_of(row); }

// Empty both for a row out of range and for one not measured yet.
std::optional<float> ListState::height_of(std::size_t row) const {
  return row < shared_->heights.size() ? shared_->heights[row] : std::nullopt;
}

Element list(std::string id, const ListState& state, const std::function<Element(std::size_t)>& row, float overdraw) {
  // Each paint callback holds this pointer, so the state outlives the ListState if need be.
  auto shared = state.shared_;
  ListState::Shared& s = *shared;
  // The wheel moved the handle since the last frame: the anchor follows it.
  float moved = s.scroll.offset().y - s.applied;
  if (std::abs(moved) > 0.01f) s.anchor_to(s.top_of(s.anchor) + s.anchor_offset + moved);
  float view = s.scroll.viewport().height;
  float top = s.top_of(s.anchor);
  float y = top + s.anchor_offset;  // where the view starts, in the content
  Element out = div().id(std::move(id)).flex_col().track_scroll(s.scroll);
  out.on().scroll_content_height = s.total();
  // The scroll offset the frame applies is the anchor's, so learnt heights above it move nothing.
  s.scroll.set_offset({0, y});
  s.applied = s.scroll.offset().y;
  std::size_t first = s.anchor;
  float first_top = top;
  while (first > 0 && first_top > y - overdraw) {
    --first;
    first_top -= s.heights[first].value_or(s.estimate);
  }
  float at = first_top;
  for (std::size_t i = first; i < s.heights.size() && at < y + view + overdraw; ++i) {
    Element e = row(i);
    if (e.element_id.empty()) e.element_id = "row-" + std::to_string(i);
    e.style.position = Position::absolute;
    e.style.inset.top = px(at);
    e.style.inset.left = px(0);
    e.style.inset.right = px(0);
    // Learns the row's height as laid out; a change draws the list again.
    auto previous = std::move(e.paint);
    e.paint = [shared, i, previous](Bounds b, PaintContext& cx) {
      // The row count may have shrunk since the build, hence the range check. Redrawing only on a
      // changed height lets the list settle.
      if (i < shared->heights.size() && shared->heights[i] != b.size.height) {
        shared->heights[i] = b.size.height;
        cx.request_redraw();
      }
      if (previous) previous(b, cx);
    };
    at += s.heights[i].value_or(s.estimate);
    out.children.push_back(std::move(e));
  }
  return out;
}

}  // namespace olva::ui
