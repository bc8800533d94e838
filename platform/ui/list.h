#pragma once
// A virtual list: of many rows of one height, only those in view (and a few more on each side,
// so a small scroll shows rows already made) are built each frame, so a frame costs the same at
// any length. Its scroll handle keeps the position; the wheel scrolls it.
//
//   uniform_list("rows", rows.size(), 24, scroll, [&](std::size_t i) { return text(rows[i]); })
//       .grow();
#include <cstddef>
#include <functional>
#include <string>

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

}  // namespace olva::ui
