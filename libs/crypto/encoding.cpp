/*
 * Regroups bits between bytes and text characters, six at a time for base64 and five at a time for
 * Bech32, through a small accumulator and a count of pending bits. Reverse tables built at compile
 * time from the two alphabets give -1 for a foreign character, which makes the decoders refuse the
 * text. Both Bech32 directions run the expanded prefix and the values through one checksum
 * routine: encoding derives six characters from it, and decoding demands the remainder 1.
 */
#include "crypto/encoding.h"

#include <array>

#include "crypto/secret.h"

namespace olva::crypto {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Has an entry for each byte value, so the decoder can index it with any unsigned char without a
// range check: 'A' gives 0, '/' gives 63, '=' gives -1.
constexpr std::array<int, 256> base64_table() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64[i])] = i;
  return t;
}
constexpr auto kBase64Values = base64_table();

constexpr char kBech32[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Covers ASCII only and holds letters in lower case only, so a caller must lower the character and
// keep the index below 128.
constexpr std::array<int, 128> bech32_table() {
  std::array<int, 128> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 32; ++i) t[static_cast<unsigned char>(kBech32[i])] = i;
  return t;
}
constexpr auto kBech32Values = bech32_table();

// Keeps a 30-bit remainder: the five bits pushed out at the top select which generators are xored
// back in. Each value must be below 32.
std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  static constexpr std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (auto v : values) {
    std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= gen[i];
  }
  return chk;
}

// Spreads each prefix character over two values, high bits first, with a zero between the groups:
// "a" (97) gives 3, 0, 1. The prefix must already be in lower case, or the checksum would depend
// on the case.
std::vector<std::uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) & 31);
  return out;
}

// Identity texts carry secrets, so the working buffers are wiped on every way out.
struct WipeOnExit {
  // A reference, so the final contents are wiped. Declare the guard after its vector, so that it
  // runs first, and reserve the vector's space before secrets enter, since a reallocation would
  // leave an unwiped copy behind.
  std::vector<std::uint8_t>& v;
  ~WipeOnExit() { wipe(v); }
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back(kBase64[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two characters, with four zero bits at the end: "f" (0x66) gives 25 and 32,
    // "Zg".
    std::uint32_t v = bytes[i] << 16;
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    if (pad) out += "=";
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, bool padded) {
  std::size_t fill = 0;
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    while (fill < 2 && fill < text.size() && text[text.size() - 1 - fill] == '=') ++fill;
    // At most two "=" are removed; a third, as in "Z===", stays in the text and is refused by the
    // table.
    text.remove_suffix(fill);
  } else if (text.size() % 4 == 1) {
    // A single leftover character carries six bits, too few for a byte.
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = kBase64Values[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits may fall off the top of acc, as at most the low 12 are still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // The leftover bits of the last character must be zero, else two texts would decode alike.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  if (padded && fill != (4 - text.size() % 4) % 4) return std::nullopt;
  return out;
}

std::optional<std::string> bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data) {
  if (hrp.empty()) return std::nullopt;
  std::string low;
  for (char c : hrp) {
    // Bytes above 126 are refused whether char is signed or not: they are then either negative or
    // too large.
    if (c < 33 || c > 126) return std::nullopt;
    low.push_back(lower(c));
  }
  std::vector<std::uint8_t> values, check;
  WipeOnExit wipe_values{values}, wipe_check{check};
  values.reserve(data.size() * 8 / 5 + 1);
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      values.push_back((acc >> bits) & 31);
    }
  }
  // The last group is filled with zeros on the right: the single byte 0xff gives 31 and then 28.
  if (bits > 0) values.push_back((acc << (5 - bits)) & 31);
  check = hrp_expand(low);
  check.reserve(check.size() + values.size() + 6);
  check.insert(check.end(), values.begin(), values.end());
  // Six zeros hold the place of the checksum while the remainder is computed; xoring it with 1
  // makes the finished text leave the remainder 1.
  check.insert(check.end(), 6, 0);
  const std::uint32_t mod = polymod(check) ^ 1;
  std::string out = low;
  out.push_back('1');
  out.reserve(out.size() + values.size() + 6);
  for (auto v : values) out.push_back(kBech32[v]);
  for (int i = 0; i < 6; ++i) out.push_back(kBech32[(mod >> (5 * (5 - i))) & 31]);
  return out;
}

std::optional<Bech32Data> bech32_decode(std::string_view text) {
  bool has_lower = false, has_upper = false;
  for (char c : text) {
    if (c < 33 || c > 126) return std::nullopt;
    if (c >= 'a' && c <= 'z') has_lower = true;
    if (c >= 'A' && c <= 'Z') has_upper = true;
  }
  if (has_lower && has_upper) return std::nullopt;
  // The last '1' is the separator, because the prefix may contain '1' but the data alphabet does
  // not. At least six checksum characters must follow it, which the later removal of six values
  // relies on.
  const std::size_t sep = text.rfind('1');
  if (sep == std::string_view::npos || sep == 0 || sep + 7 > text.size()) return std::nullopt;
  Bech32Data out;
  for (std::size_t i = 0; i < sep; ++i) out.hrp.push_back(lower(text[i]));
  std::vector<std::uint8_t> values, check;
  WipeOnExit wipe_values{values}, wipe_check{check};
  values.reserve(text.size() - sep - 1);
  for (std::size_t i = sep + 1; i < text.size(); ++i) {
    int v = kBech32Values[static_cast<unsigned char>(lower(text[i])) & 127];
    if (v < 0) return std::nullopt;
    values.push_back(static_cast<std::uint8_t>(v));
  }
  check = hrp_expand(out.hrp);
  check.reserve(check.size() + values.size());
  check.insert(check.end(), values.begin(), values.end());
  if (polymod(check) != 1) return std::nullopt;
  values.resize(values.size() - 6);
  std::uint32_t acc = 0;
  int bits = 0;
  out.data.reserve(values.size() * 5 / 8);
  for (auto v : values) {
    // Up to seven bits are pending before five more arrive, so 12 bits are enough.
    acc = ((acc << 5) | v) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.data.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // At most four padding bits, all zero.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) {
    // No guard covers out.data, which already holds decoded bytes here.
    wipe(out.data);
    return std::nullopt;
  }
  return out;
}

}  // namespace olva::crypto
