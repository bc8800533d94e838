#pragma once
// The symmetric sealed envelope: XChaCha20-Poly1305 under a 32-byte key with a context label as
// associated data. Byte form: version 1, algorithm 1, 24-byte nonce, ciphertext with its 16-byte tag.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/error.h"
#include "crypto/secret.h"

namespace olva::crypto {

inline constexpr std::uint8_t kEnvelopeVersion = 1;
inline constexpr std::uint8_t kEnvelopeXChaCha20Poly1305 = 1;
inline constexpr std::size_t kEnvelopeNonceSize = 24;
inline constexpr std::size_t kEnvelopeMinSize = 2 + kEnvelopeNonceSize + 16;  // 42

/// A sealed envelope in parts; version and algorithm are kept as read and checked when opening.
struct SealedEnvelope {
  std::uint8_t version = kEnvelopeVersion;
  std::uint8_t algorithm = kEnvelopeXChaCha20Poly1305;
  std::array<std::uint8_t, kEnvelopeNonceSize> nonce{};
  std::vector<std::uint8_t> ciphertext;  // with the tag
};

/// The byte form; checks nothing.
std::vector<std::uint8_t> encode_envelope(const SealedEnvelope& envelope);

/// Reads the byte form: 41 bytes or fewer is Malformed "envelope too short"; version and algorithm
/// are not checked here.
CryptoResult<SealedEnvelope> decode_envelope(std::span<const std::uint8_t> bytes);

/// Seals `plaintext` under `key` with a fresh random nonce and the context label as associated data.
CryptoResult<SealedEnvelope> seal_envelope(std::span<const std::uint8_t, 32> key, CryptoContext context,
                                           std::span<const std::uint8_t> plaintext);

/// Opens an envelope: a version other than 1 is Malformed "unknown envelope version", an algorithm
/// other than 1 Malformed "unknown algorithm", a failing tag (wrong key, context or data) Decrypt.
CryptoResult<SecretBytes> decrypt_envelope(const SealedEnvelope& envelope, CryptoContext context,
                                           std::span<const std::uint8_t, 32> key);

}  // namespace olva::crypto
