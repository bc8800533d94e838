/*
 * Checks, repairs, trims, splits and re-encodes text held as UTF-8 bytes. The ranges in shape_of
 * and the walk in utf8_sequence decide what counts as one well-formed sequence; checking, repair,
 * and Unicode trimming and splitting all step by that answer, so they agree on where sequences
 * start and end. Internal helpers expect an index inside the text, and decode expects a sequence
 * already found whole. The trimming and splitting functions return views into the caller's text,
 * which must outlive them. Lowercasing is left to ICU.
 */
#include "base/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace olva::base {
namespace {

/// Byte ranges a well-formed sequence may take after its lead byte (Unicode Table 3-7).
struct Shape {
  // Zero marks a byte that cannot start a sequence: a continuation byte, 0xC0, 0xC1, or 0xF5 and
  // up.
  std::size_t length;
  unsigned char second_lo, second_hi;
};

Shape shape_of(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  // The narrowed second byte shuts out overlongs after E0 and F0, surrogates after ED and values
  // past U+10FFFF after F4.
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
  // Only the second byte has a range that depends on the lead; a later one just has to be
  // 10xxxxxx. On a bad byte, k counts the good ones before it, and the bad byte is examined again
  // as a new start: E2 82 41 gives 2, then 41 stands alone.
  for (; k < sh.length && i + k < text.size(); ++k) {
    unsigned char c = b(i + k);
    bool ok = k == 1 ? (c >= sh.second_lo && c <= sh.second_hi) : (c & 0xC0) == 0x80;
    if (!ok) return k;
  }
  // Text that ends early leaves k short of the length, so F0 9F 98 at the end gives 3 with whole
  // unset.
  whole = k == sh.length;
  return k;
}

// Folds both answers into one. The 0 for ill-formed bytes is no step: a loop that added it to its
// index would stand still.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  bool whole;
  std::size_t n = utf8_sequence(text, i, whole);
  return whole ? n : 0;
}

/// The code point of a well-formed sequence.
std::uint32_t decode(std::string_view s) {
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k])); };
  // The size alone picks the layout, so an empty or ill-formed view must not come here. E2 82 AC
  // gives 2 << 12 | 2 << 6 | 0x2C, which is 0x20AC.
  switch (s.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

/// How many bytes at text[i] form one white-space code point; 0 when they do not.
std::size_t unicode_space_at(std::string_view text, std::size_t i) {
  bool whole;
  std::size_t n = utf8_sequence(text, i, whole);
  return whole && is_unicode_space(decode(text.substr(i, n))) ? n : 0;
}

/// The runs of `text` between separators; `separator_at` gives a separator's length at a position, or 0.
template <class SeparatorAt>
std::vector<std::string_view> split_on(std::string_view text, SeparatorAt separator_at) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::size_t n = separator_at(i)) {
      i += n;
      continue;
    }
    const std::size_t start = i;
    // Stepping by whole sequences keeps separator_at from being asked in the middle of a
    // character; an ill-formed part moves on by at least one byte, so the loop ends.
    while (i < text.size() && !separator_at(i)) {
      bool whole;
      i += utf8_sequence(text, i, whole);
    }
    words.push_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace

std::string unicode_lowercase(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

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

namespace {

bool printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  // Format characters and separators that show nothing or move text.
  if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF)
    return false;
  return true;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string valid = valid_utf8(text);
  std::string out = "\"";
  for (std::size_t i = 0; i < valid.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_char_at(valid, i, cp);
    std::size_t start = i;
    i += n ? n : 1;
    // The continue statements belong to the for loop, so a character escaped here skips the
    // printable test below.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    if (printable(cp)) {
      out.append(valid, start, i - start);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string digits;
      // Digits come out lowest first and go in at the front: 0x200B builds up b, 0b, 00b, 200b.
      for (char32_t v = cp; v || digits.empty(); v >>= 4) digits.insert(digits.begin(), kHex[v & 0xF]);
      out += "\\u{" + digits + "}";
    }
  }
  out += "\"";
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  // Leading: walk forward over whole code points.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t n = unicode_space_at(text, start);
    if (!n) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the lead byte of the last code point.
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80 && end - lead < 4) --lead;
    // A sequence that does not finish exactly at end is ill-formed and stops the trimming. The
    // length test must come before decode, which cannot take the empty view that n == 0 gives.
    std::size_t n = utf8_sequence(text, lead);
    if (n != end - lead || !is_unicode_space(decode(text.substr(lead, n)))) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  return split_on(text, [&](std::size_t i) { return unicode_space_at(text, i); });
}

std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> split_ascii_space(std::string_view text) {
  return split_on(text, [&](std::size_t i) -> std::size_t { return is_ascii_space(text[i]) ? 1 : 0; });
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // A Latin-1 byte is its own code point. The unsigned type matters: a negative char would widen
  // to a huge value and come out as U+FFFD.
  for (unsigned char c : bytes) append_utf8(out, c);
  return out;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view first_scalars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The cut waits for the lead byte after the nth scalar, so the last one kept has all its
      // continuation bytes.
      if (seen == n) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace olva::base
