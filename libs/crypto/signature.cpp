/*
 * Produces the fingerprint text of a public key set and signs or checks messages under a context
 * label. Signing and checking both build their input through the same function, so they agree on
 * the bytes.
 */
#include "crypto/signature.h"

#include "base/text.h"
#include "crypto/primitives.h"

namespace olva::crypto {

std::string keyring_fingerprint(const KeyringPublicKeys& keys) {
  const auto form = keys.to_bytes();
  const auto digest = sha256({as_bytes(labels::kFingerprint), form});
  // 16 bytes give 32 hex digits, and eight groups with seven spaces make 39 characters.
  const std::string hex = base::to_hex(std::span(digest).first(16));
  std::string out;
  out.reserve(39);
  for (std::size_t i = 0; i < hex.size(); i += 4) {
    if (i) out.push_back(' ');
    out.append(hex, i, 4);
  }
  return out;
}

std::vector<std::uint8_t> signed_message(CryptoContext context, std::span<const std::uint8_t> message) {
  const auto label = context_label(context);
  std::vector<std::uint8_t> out;
  out.reserve(label.size() + 1 + message.size());
  out.insert(out.end(), label.begin(), label.end());
  // Marks where the label ends, so label "a" with message "bc" differs from "ab" with "c".
  out.push_back(0);
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

std::array<std::uint8_t, 64> sign_with_context(const KeyringKeys& keys, CryptoContext context,
                                               std::span<const std::uint8_t> message) {
  return ed25519_sign(keys.ed25519, signed_message(context, message));
}

CryptoResult<void> verify_with_context(const KeyringPublicKeys& keys, CryptoContext context,
                                       std::span<const std::uint8_t> message,
                                       std::span<const std::uint8_t, 64> signature) {
  // Refuses a key that is not a canonical curve point before verifying, with the same error as a
  // failed signature.
  if (!ed25519_point_decodes(keys.ed25519)) return fail(CryptoError::bad_signature());
  if (!ed25519_verify(keys.ed25519, signed_message(context, message), signature))
    return fail(CryptoError::bad_signature());
  return {};
}

}  // namespace olva::crypto
