#pragma once
// Key sets derived from one 32-byte seed (X25519, Ed25519, ML-KEM-1024), their 1632-byte public
// form, and 32-byte keys wrapped to a public set with the hybrid X25519 + ML-KEM-1024 scheme.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/envelope.h"
#include "crypto/error.h"
#include "crypto/mlkem.h"
#include "crypto/primitives.h"
#include "crypto/secret.h"

namespace olva::crypto {

inline constexpr std::size_t kMlKem1024EncapsKeySize = 1568;
inline constexpr std::size_t kMlKem1024CiphertextSize = 1568;
inline constexpr std::size_t kKeyringPublicSize = 32 + 32 + kMlKem1024EncapsKeySize;  // 1632
inline constexpr std::uint8_t kWrappedKeyVersion = 1;
inline constexpr std::uint8_t kWrappedKeyHybrid = 3;  // X25519 + ML-KEM-1024
inline constexpr std::size_t kWrappedKeyEnvelopeOffset = 2 + 32 + kMlKem1024CiphertextSize;  // 1602

/// The secret key set of one holder (identity or keyring), in memory only; the ML-KEM
/// decapsulation key is derived again from the seed whenever it is needed.
struct KeyringKeys {
  Key32 seed;
  Key32 x25519_secret;
  Ed25519KeyPair ed25519;
  std::array<std::uint8_t, kMlKem1024EncapsKeySize> mlkem_encaps_key{};
};

/// The public key set; its byte form is X25519 (32) || Ed25519 (32) || ML-KEM-1024 encapsulation key.
struct KeyringPublicKeys {
  std::array<std::uint8_t, 32> x25519{};
  std::array<std::uint8_t, 32> ed25519{};
  std::array<std::uint8_t, kMlKem1024EncapsKeySize> mlkem_encaps_key{};

  /// The 1632-byte form.
  std::vector<std::uint8_t> to_bytes() const;
  friend bool operator==(const KeyringPublicKeys&, const KeyringPublicKeys&) = default;
};

/// A 32-byte key wrapped to one public key set.
struct WrappedKey {
  std::uint8_t version = kWrappedKeyVersion;
  std::uint8_t algorithm = kWrappedKeyHybrid;
  std::array<std::uint8_t, 32> ephemeral_public{};
  std::vector<std::uint8_t> mlkem_ciphertext;  // 1568 bytes in every well-formed key
  std::vector<std::uint8_t> sealed_envelope;   // the envelope's byte form (possibly empty when parsed)
};

/// The key set of a seed. KeyDerivation "hkdf expand" cannot happen at 32-byte outputs.
CryptoResult<KeyringKeys> derive_keyring_keys(std::span<const std::uint8_t, 32> seed);
/// A key set from a fresh random seed.
CryptoResult<KeyringKeys> generate_keyring_keys();
/// A key set from an identity's stored secret, which must be 32 bytes.
CryptoResult<KeyringKeys> identity_secret_from_bytes(std::span<const std::uint8_t> bytes);
/// The public set of a key set.
KeyringPublicKeys derive_keyring_public_keys(const KeyringKeys& keys);
/// A public set received from elsewhere, checked: the length, the ML-KEM key, the Ed25519 point.
CryptoResult<KeyringPublicKeys> identity_public_from_bytes(std::span<const std::uint8_t> bytes);
/// A copy of a 32-byte key as a new byte string.
SecretBytes key_to_bytes(std::span<const std::uint8_t, 32> key);
/// A stand-alone Ed25519 key pair from the system random source (SSH keys).
CryptoResult<Ed25519KeyPair> generate_ed25519_key();

/// Wraps a 32-byte key to `receiver` under `context`.
CryptoResult<WrappedKey> wrap_key_to_keyring(const KeyringPublicKeys& receiver, CryptoContext context,
                                             std::span<const std::uint8_t, 32> key);
std::vector<std::uint8_t> encode_wrapped_key(const WrappedKey& wrapped);
CryptoResult<WrappedKey> parse_wrapped_key(std::span<const std::uint8_t> bytes);
/// Opens a wrapped key with the receiver's key set under the context it was wrapped with.
CryptoResult<Key32> open_envelope(const KeyringKeys& keys, CryptoContext context, const WrappedKey& wrapped);

// The steps of the scheme, exposed for tests and for the few callers that need one of them.

/// d and z from the ML-KEM seed, then ML-KEM-1024's internal key generation; the pair's secret half
/// wipes itself.
CryptoResult<MlKem1024::KeyPair> derive_mlkem_decapsulation_key(std::span<const std::uint8_t, 32> mlkem_seed);
CryptoResult<std::array<std::uint8_t, kMlKem1024EncapsKeySize>> mlkem_encapsulation_key_from_seed(
    std::span<const std::uint8_t, 32> mlkem_seed);

/// The encapsulation-key check, then ML-KEM-1024's internal encapsulation with the caller's m.
CryptoResult<MlKem1024::Encapsulation> mlkem_encapsulate(std::span<const std::uint8_t> encaps_key,
                                                       std::span<const std::uint8_t, 32> m);

/// SHA3-256 over the eight length-prefixed fields that bind the wrapping key to everything involved.
Key32 hybrid_wrapping_key(CryptoContext context, std::span<const std::uint8_t, 32> mlkem_shared,
                          std::span<const std::uint8_t, 32> x25519_shared, std::span<const std::uint8_t> ciphertext,
                          std::span<const std::uint8_t, 32> ephemeral_public,
                          std::span<const std::uint8_t, 32> receiver_x25519,
                          std::span<const std::uint8_t> receiver_encaps_key);

}  // namespace olva::crypto
