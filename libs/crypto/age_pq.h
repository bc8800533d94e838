#pragma once
// The post-quantum hybrid KEM of age's "mlkem768x25519" recipients (MLKEM768-X25519, HPKE KEM
// 0x647A: ML-KEM-768 and X25519 joined by the SHA3-256 combiner) and the HPKE key schedule of its
// stanza (base mode, HKDF-SHA256, ChaCha20-Poly1305).

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/error.h"
#include "crypto/secret.h"

namespace olva::crypto {

inline constexpr std::size_t kMlKem768EncapsKeySize = 1184;
inline constexpr std::size_t kMlKem768CiphertextSize = 1088;
inline constexpr std::size_t kAgePqRecipientSize = kMlKem768EncapsKeySize + 32;  // 1216
inline constexpr std::size_t kAgePqEncapsulationSize = kMlKem768CiphertextSize + 32;  // 1120

/// The public key of a post-quantum age identity: ML-KEM-768 encapsulation key, then X25519 key.
struct AgePqRecipient {
  std::array<std::uint8_t, kMlKem768EncapsKeySize> mlkem_encaps_key{};
  std::array<std::uint8_t, 32> x25519{};

  /// The 1216-byte form.
  std::vector<std::uint8_t> to_bytes() const;
  friend bool operator==(const AgePqRecipient&, const AgePqRecipient&) = default;
};

/// The public key of the key pair of a 32-byte identity seed.
CryptoResult<AgePqRecipient> age_recipient_from_identity(std::span<const std::uint8_t, 32> seed);

/// A hybrid encapsulation: the 1120-byte encapsulation (ML-KEM ciphertext, then the ephemeral
/// X25519 key) and the 32-byte shared secret.
struct AgePqEncapsulation {
  std::array<std::uint8_t, kAgePqEncapsulationSize> enc{};
  Key32 shared_secret;
};

/// Deterministic encapsulation from 64 bytes (ML-KEM's m, then the X25519 ephemeral secret). A
/// recipient whose ML-KEM key fails its check, or whose X25519 key is of low order, is Malformed
/// "not an age post-quantum recipient".
CryptoResult<AgePqEncapsulation> mlkem768x25519_encapsulate(const AgePqRecipient& recipient,
                                                            std::span<const std::uint8_t, 64> eseed);

/// Decapsulation with the key pair of an identity seed; a foreign encapsulation yields an unrelated
/// secret (ML-KEM's implicit rejection), not an error. A low-order X25519 share is Malformed.
CryptoResult<Key32> mlkem768x25519_decapsulate(std::span<const std::uint8_t, 32> seed,
                                               std::span<const std::uint8_t, kAgePqEncapsulationSize> enc);

/// The key and base nonce HPKE derives from a KEM shared secret for the age stanza's info string.
struct HpkeKeys {
  Key32 key;
  std::array<std::uint8_t, 12> base_nonce{};
};
CryptoResult<HpkeKeys> hpke_key_schedule(std::span<const std::uint8_t, 32> shared_secret);

}  // namespace olva::crypto
