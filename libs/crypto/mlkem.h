#pragma once
// ML-KEM (FIPS 203 final): ML-KEM-768 and ML-KEM-1024.
//
// Key generation from the 64-byte seed d || z (or d and z apart), encapsulation with a caller-given
// 32-byte message m (deterministic, for key schedules and tests) or with one from the system random
// source, and decapsulation with implicit rejection. Work on secret values is constant-time: no branch
// or table index depends on a secret, and the decapsulation compare and select use masks. Every
// secret intermediate is overwritten with zeros before return; secret results wipe themselves.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"

namespace olva::crypto {

namespace mlkem_detail {
/// Overwrites n bytes with zeros in a way the compiler may not drop.
void wipe(void* p, std::size_t n);
}  // namespace mlkem_detail

/// Fixed-size secret bytes that are overwritten with zeros when destroyed.
template <std::size_t N>
struct MlKemSecret {
  std::array<std::uint8_t, N> bytes{};

  MlKemSecret() = default;
  MlKemSecret(const MlKemSecret&) = default;
  MlKemSecret& operator=(const MlKemSecret&) = default;
  ~MlKemSecret() { mlkem_detail::wipe(bytes.data(), N); }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
  std::span<const std::uint8_t, N> span() const { return bytes; }
  std::span<std::uint8_t, N> span() { return bytes; }
};

/// One ML-KEM parameter set; K is the module rank (3 for ML-KEM-768, 4 for ML-KEM-1024).
template <unsigned K>
class MlKem {
  static_assert(K == 3 || K == 4, "only ML-KEM-768 and ML-KEM-1024 are built");

 public:
  static constexpr unsigned kRank = K;
  static constexpr unsigned kDu = K == 4 ? 11 : 10;
  static constexpr unsigned kDv = K == 4 ? 5 : 4;
  static constexpr std::string_view kName = K == 4 ? "ML-KEM-1024" : "ML-KEM-768";

  static constexpr std::size_t kEncapsKeySize = 384 * K + 32;    // 1184 / 1568
  static constexpr std::size_t kDecapsKeySize = 768 * K + 96;    // 2400 / 3168
  static constexpr std::size_t kCiphertextSize = 32 * (kDu * K + kDv);  // 1088 / 1568
  static constexpr std::size_t kSharedSecretSize = 32;
  static constexpr std::size_t kSeedSize = 64;     // d || z
  static constexpr std::size_t kMessageSize = 32;  // m of encapsulation

  using EncapsKey = std::array<std::uint8_t, kEncapsKeySize>;
  using DecapsKey = MlKemSecret<kDecapsKeySize>;
  using Ciphertext = std::array<std::uint8_t, kCiphertextSize>;
  using SharedSecret = MlKemSecret<kSharedSecretSize>;

  /// A key pair: the public encapsulation key and the secret decapsulation key.
  struct KeyPair {
    EncapsKey encaps_key;
    DecapsKey decaps_key;
  };

  /// The result of encapsulation: the ciphertext for the holder of the key and the shared secret.
  struct Encapsulation {
    Ciphertext ciphertext;
    SharedSecret shared_secret;
  };

  /// ML-KEM.KeyGen_internal from the 64-byte seed d || z. Fails only on a seed of the wrong length.
  static base::Result<KeyPair> keygen_from_seed(std::span<const std::uint8_t> seed);
  /// The same from d and z given apart (32 bytes each).
  static base::Result<KeyPair> keygen_from_seed(std::span<const std::uint8_t> d,
                                                std::span<const std::uint8_t> z);
  /// ML-KEM.KeyGen with d and z from the system random source.
  static base::Result<KeyPair> keygen();

  /// ML-KEM.Encaps_internal with the given 32-byte m, after the encapsulation-key check.
  static base::Result<Encapsulation> encaps(std::span<const std::uint8_t> encaps_key,
                                            std::span<const std::uint8_t> m);
  /// ML-KEM.Encaps with m from the system random source.
  static base::Result<Encapsulation> encaps(std::span<const std::uint8_t> encaps_key);

  /// ML-KEM.Decaps after the ciphertext length and decapsulation-key checks. A ciphertext that does
  /// not re-encrypt to itself gives the implicit-rejection secret J(z || c), never an error.
  static base::Result<SharedSecret> decaps(std::span<const std::uint8_t> decaps_key,
                                           std::span<const std::uint8_t> ciphertext);

  /// The encapsulation-key check of FIPS 203: the right length, and every 12-bit coefficient below
  /// the modulus 3329 (decoding and encoding again gives the same bytes).
  static base::Result<void> check_encaps_key(std::span<const std::uint8_t> encaps_key);
  /// The decapsulation-key check of FIPS 203: the right length, and the stored hash H(ek) matches
  /// the encapsulation key held inside it.
  static base::Result<void> check_decaps_key(std::span<const std::uint8_t> decaps_key);
  /// The encapsulation key held inside a decapsulation key (after its length check).
  static base::Result<EncapsKey> encaps_key_of(std::span<const std::uint8_t> decaps_key);
};

using MlKem768 = MlKem<3>;
using MlKem1024 = MlKem<4>;

extern template class MlKem<3>;
extern template class MlKem<4>;

}  // namespace olva::crypto
