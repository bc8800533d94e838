#pragma once
// The signature with which a replaced key set vouches for its successor in the account's key log.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/keyring.h"

namespace olva::client {

/// Ed25519 over "olva/v1/key-log-entry", a zero byte and the attestation bytes of the subject and
/// the new public key bytes, with the signer's identity signing key.
std::array<std::uint8_t, 64> sign_key_attestation(const crypto::KeyringKeys& signer, std::string_view subject,
                                                  std::span<const std::uint8_t> public_keys);

}  // namespace olva::client
