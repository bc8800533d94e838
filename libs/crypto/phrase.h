#pragma once
// Recovery phrases (BIP-39, English word list) and the master key stretched from one with Argon2id.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/error.h"
#include "crypto/secret.h"

namespace olva::crypto {

/// A checked BIP-39 mnemonic: 12, 15, 18, 21 or 24 word indices; wiped when released.
class Mnemonic {
 public:
  Mnemonic() = default;
  Mnemonic(const Mnemonic&) = default;
  Mnemonic& operator=(const Mnemonic&) = default;
  ~Mnemonic() { wipe(words_.data(), sizeof(words_)); }

  std::size_t size() const { return count_; }
  std::uint16_t word_index(std::size_t i) const { return words_[i]; }
  /// The canonical phrase text: the words joined by single spaces, lower case.
  SecretBytes phrase_text() const;

 private:
  friend CryptoResult<Mnemonic> mnemonic_from_entropy(std::span<const std::uint8_t> entropy);
  friend CryptoResult<Mnemonic> parse_recovery_phrase(std::string_view text);
  std::array<std::uint16_t, 24> words_{};
  std::size_t count_ = 0;
};

/// The mnemonic of 16, 20, 24, 28 or 32 bytes of entropy (other lengths: BadPhrase).
CryptoResult<Mnemonic> mnemonic_from_entropy(std::span<const std::uint8_t> entropy);

/// Typed text to a mnemonic: split at any Unicode white space, each word looked up in the English
/// list, the word count and checksum checked. Any failure is BadPhrase.
CryptoResult<Mnemonic> parse_recovery_phrase(std::string_view text);

/// A new 24-word mnemonic from 32 bytes of the system random source.
CryptoResult<Mnemonic> new_recovery_phrase();

/// The stretch parameters kept with a phrase factor.
struct StretchParams {
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
};

/// Argon2id (v0x13, 32-byte tag) of the phrase with the salt, under the context label as Argon2's
/// secret input. Only MasterFromPhrase is a phrase context. Fails with KeyDerivation.
CryptoResult<Key32> master_key_from_phrase(CryptoContext context, std::span<const std::uint8_t> phrase,
                                           std::span<const std::uint8_t> salt, const StretchParams& params);

/// master_key_from_phrase over the mnemonic's canonical text under MasterFromPhrase.
CryptoResult<Key32> master_key_from_mnemonic(const Mnemonic& mnemonic, std::span<const std::uint8_t> salt,
                                             const StretchParams& params);

/// The same stretch with an arbitrary secret label; only for showing that the label takes part in
/// the derivation (tests), not for use.
CryptoResult<Key32> argon2id_with_secret(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                         std::span<const std::uint8_t> secret, const StretchParams& params);

}  // namespace olva::crypto
