/*
 * Seals plaintext into an envelope and opens it again, and keeps the byte layout apart from the
 * cryptography. Data goes through sealing, encoding, decoding and decryption in that order, and
 * opening needs the same key and context as sealing.
 */
#include "crypto/envelope.h"

#include "crypto/primitives.h"

namespace olva::crypto {

std::vector<std::uint8_t> encode_envelope(const SealedEnvelope& envelope) {
  std::vector<std::uint8_t> out;
  out.reserve(2 + kEnvelopeNonceSize + envelope.ciphertext.size());
  out.push_back(envelope.version);
  out.push_back(envelope.algorithm);
  out.insert(out.end(), envelope.nonce.begin(), envelope.nonce.end());
  out.insert(out.end(), envelope.ciphertext.begin(), envelope.ciphertext.end());
  return out;
}

CryptoResult<SealedEnvelope> decode_envelope(std::span<const std::uint8_t> bytes) {
  // Empty plaintext gives exactly the minimum of 42 bytes, so the fixed offsets below stay in
  // range and the ciphertext has room for its tag.
  if (bytes.size() < kEnvelopeMinSize) return fail(CryptoError::malformed(detail_text::kEnvelopeTooShort));
  SealedEnvelope e;
  e.version = bytes[0];
  e.algorithm = bytes[1];
  std::copy(bytes.begin() + 2, bytes.begin() + 2 + kEnvelopeNonceSize, e.nonce.begin());
  e.ciphertext.assign(bytes.begin() + 2 + kEnvelopeNonceSize, bytes.end());
  return e;
}

CryptoResult<SealedEnvelope> seal_envelope(std::span<const std::uint8_t, 32> key, CryptoContext context,
                                           std::span<const std::uint8_t> plaintext) {
  SealedEnvelope e;
  // The nonce must be filled before sealing, as XChaCha20-Poly1305 loses its protection when a
  // nonce repeats under one key.
  OLVA_TRY(random_bytes(e.nonce));
  e.ciphertext = xchacha20poly1305_seal(key, e.nonce, as_bytes(context_label(context)), plaintext);
  return e;
}

CryptoResult<SecretBytes> decrypt_envelope(const SealedEnvelope& envelope, CryptoContext context,
                                           std::span<const std::uint8_t, 32> key) {
  // The associated data is the label alone, so the tag does not cover version and algorithm; these
  // comparisons are what notices a changed value.
  if (envelope.version != kEnvelopeVersion) return fail(CryptoError::malformed(detail_text::kUnknownEnvelopeVersion));
  if (envelope.algorithm != kEnvelopeXChaCha20Poly1305)
    return fail(CryptoError::malformed(detail_text::kUnknownAlgorithm));
  SecretBytes plain;
  if (!xchacha20poly1305_open(key, envelope.nonce, as_bytes(context_label(context)), envelope.ciphertext, plain))
    return fail(CryptoError::decrypt());
  return plain;
}

}  // namespace olva::crypto
