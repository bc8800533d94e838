#include "base/text.h"

#include <cstdint>

namespace olva::base {
namespace {

/// Byte ranges a well-formed sequence may take after its lead byte (Unicode Table 3-7).
struct Shape {
  std::size_t length;
  unsigned char second_lo, second_hi;
};

Shape shape_of(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

/// How many bytes at text[i] belong to one sequence: its length when well-formed (`whole` set), else
/// the length of its maximal ill-formed subpart (at least 1), which one replacement stands for.
std::size_t utf8_sequence(std::string_view text, std::size_t i, bool& whole) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  Shape sh = shape_of(b(i));
  whole = false;
  if (sh.length == 0) return 1;
  if (sh.length == 1) {
    whole = true;
    return 1;
  }
  std::size_t k = 1;
  for (; k < sh.length && i + k < text.size(); ++k) {
    unsigned char c = b(i + k);
    bool ok = k == 1 ? (c >= sh.second_lo && c <= sh.second_hi) : (c & 0xC0) == 0x80;
    if (!ok) return k;
  }
  whole = k == sh.length;
  return k;
}

std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  bool whole;
  std::size_t n = utf8_sequence(text, i, whole);
  return whole ? n : 0;
}

/// The code point of a well-formed sequence.
std::uint32_t decode(std::string_view s) {
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k])); };
  switch (s.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_sequence(text, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::size_t utf8_char_at(std::string_view text, std::size_t i, char32_t& code_point) {
  std::size_t n = utf8_sequence(text, i);
  if (n) code_point = decode(text.substr(i, n));
  return n;
}

std::string valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    bool whole;
    std::size_t n = utf8_sequence(text, i, whole);
    if (whole) out.append(text.substr(i, n));
    else out += "\xEF\xBF\xBD";
    i += n;
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  // Leading: walk forward over whole code points.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t n = utf8_sequence(text, start);
    if (!n || !is_space(decode(text.substr(start, n)))) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the lead byte of the last code point.
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80 && end - lead < 4) --lead;
    std::size_t n = utf8_sequence(text, lead);
    if (n != end - lead || !is_space(decode(text.substr(lead, n)))) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

}  // namespace olva::base
