#pragma once
// Fitting a notice into the notice line: at most three lines and 320 characters, the whole text
// kept beside it (capped) when it had to be cut.

#include <optional>
#include <string>

namespace olva::core::conversation {

/// What the notice line shows, and the full text when `text` is cut down.
struct ShortenedNotice {
  std::string text;
  std::optional<std::string> full_text;
  bool operator==(const ShortenedNotice&) const = default;
};

/// The full text keeps at most this many bytes of the notice (its tail), after a "…".
inline constexpr std::size_t kNoticeFullBytes = 8192;

ShortenedNotice shorten_notice(std::string notice);

}  // namespace olva::core::conversation
