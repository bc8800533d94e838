/*
 * Finds the version in a tool's output, splits a version into three numbers and orders two of
 * them. Reading the output is looser than parsing: "1.2.3-beta" is returned whole by
 * read_tool_version, but then compares as unknown.
 */
#include "core/agents/versions.h"

#include <charconv>

#include "base/text.h"

namespace olva::core::agents {

std::optional<VersionNumbers> parse_version_numbers(std::string_view text) {
  text = base::trim_unicode_space(text);
  VersionNumbers out{};
  for (std::size_t part = 0; part < 3; ++part) {
    std::size_t dot = text.find('.');
    if ((part < 2) != (dot != std::string_view::npos)) return std::nullopt;
    std::string_view digits = text.substr(0, dot);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
      if (c < '0' || c > '9') return std::nullopt;
    // Only digits are left by now, so this fails just when the number exceeds 64 bits.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out[part]);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return out;
}

VersionOrder compare_version_texts(std::optional<std::string_view> first, std::optional<std::string_view> second) {
  if (!first || !second) return VersionOrder::unknown;
  auto a = parse_version_numbers(*first);
  auto b = parse_version_numbers(*second);
  if (!a || !b) return VersionOrder::unknown;
  if (*a == *b) return VersionOrder::same;
  // Arrays compare from the first number on, so 1.10.0 is newer than 1.9.9.
  return *a < *b ? VersionOrder::older : VersionOrder::newer;
}

std::optional<std::string> read_tool_version(std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  for (std::string_view word : base::split_unicode_space(line)) {
    if (word.starts_with('v')) word.remove_prefix(1);
    if (!word.empty() && word.front() >= '0' && word.front() <= '9' && word.find('.') != std::string_view::npos)
      return std::string(word);
  }
  return std::nullopt;
}

}  // namespace olva::core::agents
