/*
 * Handles UTF-8 at byte level without locale or library support. Lossy decoding, validation and
 * trimming share one strict decoder, so they agree on what a valid sequence is. Counting and
 * cutting skip that check and just look for bytes that start a scalar, which is why they need
 * valid input. Functions returning a view point into the caller's text, which must outlive the
 * result.
 */
#include "client/text.h"

#include <cstdint>

namespace olva::client::text {
namespace {

// Decodes one scalar at `i`; returns its length, or 0 for an invalid sequence.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out) {
  // Plain char may be signed, so bytes are widened as unsigned before any comparison.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    // `min` is the smallest value that needs this length. The bytes C0 AF decode to 0x2F, below
    // 0x80, and are refused as overlong.
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Also refuses surrogates and values above the Unicode limit, which well-formed bit patterns can
  // still spell.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

// Length of a maximal invalid prefix to replace with one U+FFFD (at least one byte).
std::size_t invalid_run(std::string_view s, std::size_t i) {
  // Skip the lead byte and the continuation bytes that follow it, as one replacement.
  std::size_t k = i + 1;
  while (k < s.size() && k < i + 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) ++k;
  // For E2 82 41 this is 2: one U+FFFD stands for E2 82, and decoding resumes at the letter A.
  return k - i;
}

bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    std::size_t n = decode_one(bytes, i, cp);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_run(bytes, i);
    }
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Values from 0x80 to 0xFF need two bytes: E9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode_one(s, i, cp);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  // Leading.
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    std::size_t n = decode_one(s, start, cp);
    if (!n || !is_space(cp)) break;
    start += n;
  }
  // Trailing: step back over continuation bytes to each scalar's start.
  std::size_t end = s.size();
  while (end > start) {
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    char32_t cp;
    std::size_t n = decode_one(s, k, cp);
    // The scalar must end exactly at `end`; stray continuation bytes stop the trimming.
    if (!n || k + n != end || !is_space(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::size_t count_scalars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view first_scalars(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cuts where scalar n + 1 starts, so the last kept scalar retains its continuation bytes.
      // With n = 0 the result is empty; a shorter text comes back whole.
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

}  // namespace olva::client::text
