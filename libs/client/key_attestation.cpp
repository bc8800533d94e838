/*
 * Signs the attestation message built from a subject and public key bytes under the KeyLogEntry
 * context, which ties the signature to that use: it does not verify under ShareGrant.
 */
#include "client/key_attestation.h"

#include <vector>

#include "crypto/purpose.h"
#include "crypto/signature.h"

namespace olva::client {

std::array<std::uint8_t, 64> sign_key_attestation(const crypto::KeyringKeys& signer, std::string_view subject,
                                                  std::span<const std::uint8_t> public_keys) {
  const std::vector<std::uint8_t> keys(public_keys.begin(), public_keys.end());
  return crypto::sign_with_context(signer, crypto::CryptoContext::KeyLogEntry,
                                   crypto::key_attestation_message(subject, keys));
}

}  // namespace olva::client
