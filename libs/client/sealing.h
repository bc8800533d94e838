#pragma once
// The service client's steps that need the encryption layer: wrapping a held keyring seed for a
// recipient, and the share stream key.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/api_client.h"
#include "client/client_error.h"
#include "client/vault_records.h"
#include "crypto/error.h"
#include "crypto/keyring.h"

namespace olva::client {

/// The keyring seeds this device could open, by keyring id (part of an opened vault state).
using HeldKeyringSeeds = std::map<KeyringId, crypto::Key32>;

/// The Crypto client error of an encryption failure.
ClientError crypto_client_error(const crypto::CryptoError& e);

/// Seals the held seed of keyring `id` to `recipient` (fresh ephemeral key each call) and gives the
/// wrapped-key bytes; the locked error when the seed is not held (ids compared exactly).
ClientResult<std::vector<std::uint8_t>> wrap_key_to_keyring_id(const HeldKeyringSeeds& held, const KeyringId& id,
                                                               const crypto::KeyringPublicKeys& recipient);

/// The key of a share stream, from a 32-byte key and three texts.
ClientResult<crypto::Key32> derive_share_stream_key(std::span<const std::uint8_t, 32> key, std::string_view first,
                                                    std::string_view second, std::string_view third);

}  // namespace olva::client
