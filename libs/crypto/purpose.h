#pragma once
// Keys derived under a context label, the share-stream key, and the bytes a key-history entry signs.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/error.h"
#include "crypto/secret.h"

namespace olva::crypto {

/// HKDF-SHA256 with the context label as salt, the 32-byte key as input and `info`; 32 bytes.
CryptoResult<Key32> derive_purpose_key(std::span<const std::uint8_t, 32> key, CryptoContext context,
                                       std::span<const std::uint8_t> info);

/// The key of a share stream: derive_purpose_key under "olva/v1/share-stream" with the info
/// first "\n" second "\n" third.
CryptoResult<Key32> derive_share_stream_key(std::span<const std::uint8_t, 32> key, std::string_view first,
                                            std::string_view second, std::string_view third);

/// Three length-prefixed fields (u32 big-endian): "olva/v1/key-attestation", the account id's UTF-8
/// bytes, the public key set.
std::vector<std::uint8_t> key_attestation_message(std::string_view account_id,
                                                  std::span<const std::uint8_t> public_keys);

}  // namespace olva::crypto
