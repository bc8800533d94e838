#include "ui/list.h"

#include <algorithm>
#include <cmath>

namespace olva::ui {

ListRange visible_range(const ScrollHandle& scroll, std::size_t count, float item_height, std::size_t overdraw) {
  if (count == 0 || item_height <= 0) return {};
  float top = scroll.offset().y;
  float height = scroll.viewport().height;
  auto first = static_cast<std::size_t>(std::max(0.f, std::floor(top / item_height)));
  auto last = static_cast<std::size_t>(std::max(0.f, std::ceil((top + height) / item_height)));
  ListRange r;
  r.start = first > overdraw ? first - overdraw : 0;
  r.end = std::min(count, last + overdraw);
  r.start = std::min(r.start, r.end);
  return r;
}

Element uniform_list(std::string id, std::size_t count, float item_height, ScrollHandle scroll,
                     const std::function<Element(std::size_t)>& row, std::size_t overdraw) {
  ListRange r = visible_range(scroll, count, item_height, overdraw);
  Element list = div().id(std::move(id)).flex_col().track_scroll(scroll);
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

}  // namespace olva::ui
