#pragma once
// The text helpers of the whole tree: UTF-8 checks and repair, white space (ASCII and Unicode) to
// test, trim and split on, scalar counting and encoding, hex digits, the quoted debug form.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace olva::base {

/// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);

/// The text with every ill-formed sequence replaced by U+FFFD, one for each maximal ill-formed
/// subpart (the replacement practice of Unicode and of most decoders).
std::string valid_utf8(std::string_view text);

/// The length of the well-formed UTF-8 sequence at `text[i]`, with its code point in `code_point`;
/// 0 when the bytes there are ill-formed. Allocates nothing (fit for a signal handler).
std::size_t utf8_char_at(std::string_view text, std::size_t i, char32_t& code_point);

/// A text in double quotes with `"` and `\` escaped, NUL, tab, carriage return and line feed as
/// \0 \t \r \n, and other characters that cannot be printed as \u{hex} (ill-formed bytes become
/// U+FFFD first): the debug form of a text in log records and error descriptions.
std::string debug_quoted(std::string_view text);

/// Appends the UTF-8 form of a scalar value; a surrogate or anything above U+10FFFF appends U+FFFD.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp >= 0x110000 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

/// ISO-8859-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

/// The number of Unicode scalar values of well-formed UTF-8 text.
std::size_t count_scalars(std::string_view text);

/// The first `n` scalar values of well-formed UTF-8 text (all of it when it has fewer).
std::string_view first_scalars(std::string_view text, std::size_t n);

/// Whether the byte is ASCII white space: space, tab, line feed, vertical tab, form feed, return
/// (what `std::isspace` takes in the C locale).
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/// The text without ASCII white space at either end.
std::string_view trim_ascii_space(std::string_view text);

/// The words of the text: the runs between ASCII white space.
std::vector<std::string_view> split_ascii_space(std::string_view text);

/// Whether the code point has the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

/// The text without Unicode white space at either end. An ill-formed sequence is never white space.
std::string_view trim_unicode_space(std::string_view text);

/// The words of the text: the runs between Unicode white space. An ill-formed sequence is never
/// white space, so it stays inside its word.
std::vector<std::string_view> split_unicode_space(std::string_view text);

/// The text lowercased by the full Unicode mapping (one character may become several, and a
/// word-final capital sigma becomes a final sigma), without regard to any language's rules.
/// Ill-formed sequences become U+FFFD.
std::string unicode_lowercase(std::string_view text);

/// The value of a hex digit (either case), or -1 for any other byte.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// The bytes as lower-case hex, two digits a byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace olva::base
