#pragma once
// How one holder of keys recognises another: the fingerprint text of a public key set, and Ed25519
// signatures bound to a context (the signed message is label || 0x00 || message).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crypto/error.h"
#include "crypto/keyring.h"

namespace olva::crypto {

/// 39 characters: the first 16 bytes of SHA-256("olva/v1/fingerprint" || public form) in lower-case
/// hexadecimal, in eight groups of four separated by single spaces.
std::string keyring_fingerprint(const KeyringPublicKeys& keys);

/// label || 0x00 || message.
std::vector<std::uint8_t> signed_message(CryptoContext context, std::span<const std::uint8_t> message);

/// The Ed25519 signature of the key set over signed_message(context, message).
std::array<std::uint8_t, 64> sign_with_context(const KeyringKeys& keys, CryptoContext context,
                                               std::span<const std::uint8_t> message);

/// Checks a context signature; every refusal (key, context, message or signature) is BadSignature.
CryptoResult<void> verify_with_context(const KeyringPublicKeys& keys, CryptoContext context,
                                       std::span<const std::uint8_t> message,
                                       std::span<const std::uint8_t, 64> signature);

}  // namespace olva::crypto
