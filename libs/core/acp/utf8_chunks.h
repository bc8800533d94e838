#pragma once
// Decoding a byte stream that arrives in pieces: a character whose bytes fall into two pieces is
// held back until its end arrives, so only bytes that are really ill-formed become U+FFFD.

#include <string>
#include <string_view>

namespace olva::core::acp {

class Utf8Chunks {
 public:
  /// The text of the complete characters so far (ill-formed bytes as U+FFFD); the bytes of a
  /// character still incomplete at the end of `bytes` wait for the next piece.
  std::string decode(std::string_view bytes);
  /// What is held back, as U+FFFD: the stream ended (or was interrupted) inside a character.
  std::string finish();
  [[nodiscard]] bool holding() const { return !held_.empty(); }

 private:
  std::string held_;
};

/// The length of `bytes` without an incomplete character at its end (at most 3 bytes shorter).
std::size_t complete_utf8_prefix(std::string_view bytes);

}  // namespace olva::core::acp
