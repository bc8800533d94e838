#pragma once
// Small UTF-8 helpers of the client: lossy decoding, Unicode white-space trimming, scalar counting.

#include <cstddef>
#include <string>
#include <string_view>

namespace olva::client::text {

/// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// ISO-8859-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

/// The text without Unicode white space at either end (the text must be valid UTF-8).
std::string_view trim(std::string_view s);

/// The number of Unicode scalar values of valid UTF-8 text.
std::size_t count_scalars(std::string_view s);

/// The first `n` scalar values of valid UTF-8 text.
std::string_view first_scalars(std::string_view s, std::size_t n);

/// Whether the bytes are valid UTF-8.
bool is_utf8(std::string_view s);

}  // namespace olva::client::text

