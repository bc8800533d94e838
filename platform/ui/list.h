#pragma once
// A virtual list: of many rows of one height, only those in view (and a few more on each side,
// so a small scroll shows rows already made) are built each frame, so a frame costs the same at
// any length. Its scroll handle keeps the position; the wheel scrolls it.
//
//   uniform_list("rows", rows.size(), 24, scroll, [&](std::size_t i) { return text(rows[i]); })
//       .grow();
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/element.h"

namespace olva::ui {

struct ListRange {
  std::size_t start = 0;
  std::size_t end = 0;  // one past the last
};

/// The rows of `count` a list of rows `item_height` high shows at `scroll`'s position, with
/// `overdraw` more on each side. Before the list has been laid out it knows no viewport yet and
/// makes the first `overdraw` rows; the frame that lays it out asks for another.
ListRange visible_range(const ScrollHandle& scroll, std::size_t count, float item_height, std::size_t overdraw);

/// The list: each row made by `row(index)`, placed at its index times `item_height` and given
/// the id "row-<index>" unless it has its own.
Element uniform_list(std::string id, std::size_t count, float item_height, ScrollHandle scroll,
                     const std::function<Element(std::size_t)>& row, std::size_t overdraw = 4);

/// A list of rows of differing heights. A row's height is learnt when it is laid out; rows not
/// yet seen count as `estimate`. The position is kept as a row and an offset into it, so rows
/// above that change height do not move what shows.
class ListState {
 public:
  ListState(std::size_t count, float estimate);
  std::size_t count() const;
  /// Rows `start` to `start + removed` were replaced by `inserted` new ones (heights unknown).
  void splice(std::size_t start, std::size_t removed, std::size_t inserted);
  /// The first row that shows and how far it is scrolled into.
  std::pair<std::size_t, float> position() const;
  void scroll_to(std::size_t row, float offset_in_row = 0);
  /// The scroll handle the list's element scrolls through (its offset in pixels).
  const ScrollHandle& scroll() const;
  /// The height of the rows before `row`, with the estimates.
  float top_of(std::size_t row) const;
  /// A row's learnt height, if it has been laid out.
  std::optional<float> height_of(std::size_t row) const;
  struct Shared;

 private:
  friend Element list(std::string, const ListState&, const std::function<Element(std::size_t)>&, float);
  std::shared_ptr<Shared> shared_;
};

/// The list of `state`'s rows: those within `overdraw` pixels of the view are built, each placed
/// below the one before and given the id "row-<index>" unless it has its own.
Element list(std::string id, const ListState& state, const std::function<Element(std::size_t)>& row,
             float overdraw = 200);

}  // namespace olva::ui
