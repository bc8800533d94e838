/*
 * Turns version text into three numbers and compares them with those of this build. Both
 * comparisons go through the same parser and answer false when either side has no numbers, so
 * unreadable text is neither newer nor older.
 */
#include "core/pane/channel/version_check.h"

#include <charconv>

#include "base/text.h"
#include "base/version.h"

namespace olva::core::pane {

std::optional<VersionNumbers> parse_version_text(std::string_view text) {
  text = base::trim_ascii_space(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // "1.0.0-beta" becomes "1.0.0" and so equals the release, while "-1.0.0" becomes empty and fails
  // at its first part.
  if (auto cut = text.find_first_of("-+"); cut != std::string_view::npos) text = text.substr(0, cut);
  VersionNumbers numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (part.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), numbers[i]);
    // The end check refuses trailing characters such as "1x"; a number too large for 64 bits sets
    // the error.
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (i + 1 < numbers.size()) {
      if (dot == std::string_view::npos) return std::nullopt;
      text.remove_prefix(dot + 1);
    } else if (dot != std::string_view::npos) {
      return std::nullopt;
    }
  }
  return numbers;
}

namespace {

// This build's version, read once.
const std::optional<VersionNumbers>& this_build() {
  static const auto ours = parse_version_text(base::kVersion);
  return ours;
}

}  // namespace

bool is_newer_than_build(std::string_view version) {
  auto theirs = parse_version_text(version);
  // Arrays compare from the first number on, so 0.2.0 is above 0.1.999.
  return theirs && this_build() && *theirs > *this_build();
}

bool older_than_this_build(std::string_view version) {
  auto theirs = parse_version_text(version);
  return theirs && this_build() && *theirs < *this_build();
}

}  // namespace olva::core::pane
