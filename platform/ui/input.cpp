/*
 * Answers questions about focus paths, scroll positions and text offsets with plain arithmetic,
 * without touching a window. Focus changes are read by comparing the path before with the path
 * after. Every scroll request ends in `set_offset`, which clamps to the sizes stored in the shared
 * state. The UTF-8 and UTF-16 conversions walk the text from its start, one sequence at a time.
 */
#include "ui/input.h"

#include <algorithm>

namespace olva::ui {

bool FocusEvent::entered(FocusId id) const {
  return std::find(current_path.begin(), current_path.end(), id) != current_path.end() &&
         std::find(previous_path.begin(), previous_path.end(), id) == previous_path.end();
}

bool FocusEvent::left(FocusId id) const {
  return std::find(previous_path.begin(), previous_path.end(), id) != previous_path.end() &&
         std::find(current_path.begin(), current_path.end(), id) == current_path.end();
}

Point ScrollHandle::max_offset() const {
  return {std::max(0.f, state_->content.width - state_->viewport.width),
          std::max(0.f, state_->content.height - state_->viewport.height)};
}

void ScrollHandle::set_offset(Point offset) const {
  Point max = max_offset();
  state_->offset = {std::clamp(offset.x, 0.f, max.x), std::clamp(offset.y, 0.f, max.y)};
}

bool ScrollHandle::scroll_by(Point delta) const {
  Point before = state_->offset;
  set_offset({before.x + delta.x, before.y + delta.y});
  return state_->offset.x != before.x || state_->offset.y != before.y;
}

// Each axis moves only when `b` sticks out: with offset 0 and a viewport 300 high, a row from 400
// to 420 gives 420 - 300 = 120.
void ScrollHandle::scroll_to_show(Bounds b) const {
  Point o = state_->offset;
  Size v = state_->viewport;
  if (b.origin.y < o.y) o.y = b.origin.y;
  else if (b.origin.y + b.size.height > o.y + v.height) o.y = b.origin.y + b.size.height - v.height;
  if (b.origin.x < o.x) o.x = b.origin.x;
  else if (b.origin.x + b.size.width > o.x + v.width) o.x = b.origin.x + b.size.width - v.width;
  set_offset(o);
}

namespace {
/// The length of the UTF-8 sequence a lead byte starts (1 for a stray byte).
std::size_t sequence_length(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}
}  // namespace

std::size_t utf16_offset(std::string_view text, std::size_t byte_offset) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size() && i < byte_offset;) {
    std::size_t n = sequence_length(static_cast<unsigned char>(text[i]));
    units += n == 4 ? 2 : 1;  // beyond the basic plane: a surrogate pair
    i += n;
  }
  return units;
}

std::size_t utf8_offset(std::string_view text, std::size_t utf16) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size() && units < utf16) {
    std::size_t n = sequence_length(static_cast<unsigned char>(text[i]));
    units += n == 4 ? 2 : 1;
    i += n;
  }
  // A sequence cut short at the end of the text would carry `i` past it. An offset inside a
  // surrogate pair comes out after the whole character.
  return std::min(i, text.size());
}

}  // namespace olva::ui
