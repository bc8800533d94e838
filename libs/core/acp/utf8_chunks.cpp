/*
 * Cuts a byte stream at character boundaries: `decode` joins each piece to the held bytes,
 * converts all but a cut-off last character and keeps that for the next call, until `finish`
 * empties the rest.
 */
#include "core/acp/utf8_chunks.h"

#include "base/text.h"

namespace olva::core::acp {

namespace {
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}
}  // namespace

std::size_t complete_utf8_prefix(std::string_view bytes) {
  std::size_t n = bytes.size();
  // Only the last three bytes can belong to an unfinished character; find its lead byte.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;
    std::size_t want = sequence_length(c);
    // E2 82 at the end: 82 is skipped, E2 wants 3 bytes but has 2, so both wait.
    return want > back ? n - back : n;
  }
  return n;
}

std::string Utf8Chunks::decode(std::string_view bytes) {
  held_.append(bytes);
  std::size_t whole = complete_utf8_prefix(held_);
  std::string text = base::valid_utf8(std::string_view(held_).substr(0, whole));
  held_.erase(0, whole);
  return text;
}

std::string Utf8Chunks::finish() {
  std::string text = base::valid_utf8(held_);
  held_.clear();
  return text;
}

}  // namespace olva::core::acp
