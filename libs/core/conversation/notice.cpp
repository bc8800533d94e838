/*
 * Cuts a long notice to a short text ending in an ellipsis and keeps the original, or its tail,
 * beside it. A notice within both the line and the character limit comes back unchanged with no
 * full text. The shown text is limited in Unicode scalars, the kept one in bytes.
 */
#include "core/conversation/notice.h"

#include <string_view>
#include <vector>

#include "base/text.h"

namespace olva::core::conversation {

namespace {

constexpr std::size_t kLines = 3;
constexpr std::size_t kChars = 320;
const char kEllipsis[] = "\xE2\x80\xA6";

/// Lines end at a line feed (a carriage return before it is dropped); a last piece counts only
/// when it is not empty.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

ShortenedNotice shorten_notice(std::string notice) {
  // These views point into `notice`, so they must not be used once it has been moved from.
  auto lines = lines_of(notice);
  if (lines.size() <= kLines && base::count_scalars(notice) <= kChars) return {std::move(notice), std::nullopt};
  std::string text;
  for (std::size_t i = 0; i < lines.size() && i < kLines; ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  if (base::count_scalars(text) > kChars) text = std::string(base::first_scalars(text, kChars));
  text += kEllipsis;
  if (notice.size() <= kNoticeFullBytes) return {std::move(text), std::move(notice)};
  // A 10000-byte notice starts at 1808; the loop below then skips UTF-8 continuation bytes so the
  // tail does not begin inside a character.
  std::size_t start = notice.size() - kNoticeFullBytes;
  while (start < notice.size() && (static_cast<unsigned char>(notice[start]) & 0xC0) == 0x80) ++start;
  return {std::move(text), std::string(kEllipsis) + notice.substr(start)};
}

}  // namespace olva::core::conversation
