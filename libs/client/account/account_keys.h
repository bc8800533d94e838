#pragma once
// The account's key material on the client side: new accounts, device keys and their ids, phrase
// wrappers of the master key, and opening the identity from a wrapper.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/account/session.h"
#include "client/account_key_records.h"
#include "client/client_error.h"
#include "crypto/error.h"
#include "crypto/keyring.h"

namespace olva::client::account {

/// The device id of a public key set: SHA-256 of "olva/v1/device-id" and the 1632 bytes, 64 lowercase
/// hexadecimal digits.
std::string derive_device_id(const crypto::KeyringPublicKeys& keys);

/// The 1632-byte public form of a key set.
Bytes public_form(const crypto::KeyringKeys& keys);

/// A new key of this device for the master key: its secret, id and the master key sealed to it.
struct NewDeviceKey {
  crypto::Key32 secret;
  std::string id;
  Bytes blob;
  Bytes public_key;
};
crypto::CryptoResult<NewDeviceKey> create_device_key(std::span<const std::uint8_t, 32> master);

/// A whole new account: master key, identity, the identity secret sealed with the master key, and
/// this device's first key.
struct AccountKeys {
  UnlockedKeys keys;
  Bytes sealed_identity;
  NewDeviceKey device;
};
crypto::CryptoResult<AccountKeys> generate_account_keys();

/// The identity secret sealed with the master key ("olva/v1/identity-secret" envelope).
crypto::CryptoResult<Bytes> seal_identity(std::span<const std::uint8_t, 32> master, const crypto::KeyringKeys& identity);

/// Opens the sealed identity with the master key.
crypto::CryptoResult<crypto::KeyringKeys> open_identity(std::span<const std::uint8_t, 32> master,
                                                        std::span<const std::uint8_t> sealed_identity);

/// Opens a device blob with the device key, then the sealed identity with the master key so obtained.
crypto::CryptoResult<UnlockedKeys> unlock_identity_with_device_key(std::span<const std::uint8_t> blob,
                                                                   std::span<const std::uint8_t, 32> device_key,
                                                                   std::span<const std::uint8_t> sealed_identity);

/// Stretch costs a new phrase wrapper uses.
inline constexpr std::uint32_t kPhraseMemoryKib = 65536, kPhrasePasses = 3, kPhraseLanes = 1;

/// The most a stretch we are handed may ask of this machine: above it the derivation is refused,
/// since a server could otherwise make us spend any memory or time.
inline constexpr std::uint32_t kMaxStretchMemoryKib = 1u << 20, kMaxStretchPasses = 16, kMaxStretchLanes = 16;

/// A new phrase with the master key sealed under it.
struct PhraseWrapper {
  std::string phrase;
  Stretch stretch;
  Bytes blob;
};
/// `memory_kib`, `passes`, `lanes` default to the costs above; tests choose smaller ones.
crypto::CryptoResult<PhraseWrapper> make_phrase_wrapper(std::span<const std::uint8_t, 32> master,
                                                        std::uint32_t memory_kib = kPhraseMemoryKib,
                                                        std::uint32_t passes = kPhrasePasses,
                                                        std::uint32_t lanes = kPhraseLanes);

/// Opens a phrase wrapper with a typed phrase, then the sealed identity with its master key.
crypto::CryptoResult<UnlockedKeys> open_phrase_wrapper(const Wrapper& wrapper, std::string_view phrase,
                                                       std::span<const std::uint8_t> sealed_identity);

/// "crypto: " and the encryption error, as the account-error kind.
ClientError account_crypto_error(const crypto::CryptoError& e);

/// A copy of a 32-byte key held in a DeviceKey.
DeviceKey device_key_of(const crypto::Key32& key);

}  // namespace olva::client::account
