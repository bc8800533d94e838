#pragma once
// Small text helpers shared across the tree: UTF-8 checks and repair, Unicode-aware trimming.

#include <string>
#include <string_view>

namespace olva::base {

/// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);

/// The text with every ill-formed sequence replaced by U+FFFD, one for each maximal ill-formed
/// subpart (the replacement practice of Unicode and of most decoders).
std::string valid_utf8(std::string_view text);

/// The length of the well-formed UTF-8 sequence at `text[i]`, with its code point in `code_point`;
/// 0 when the bytes there are ill-formed. Allocates nothing (fit for a signal handler).
std::size_t utf8_char_at(std::string_view text, std::size_t i, char32_t& code_point);

/// The text without Unicode white space (White_Space property) at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace olva::base
