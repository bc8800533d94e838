/*
 * Implements key generation, encapsulation and decapsulation for ranks 3 and 4 on top of the
 * polynomial and Keccak helpers. The public MlKem methods check lengths and keys, then pass raw
 * pointers to Scheme, which reads at fixed offsets and checks no lengths. Decapsulation decrypts
 * m, encrypts it again and compares, so encrypt() must give the same bytes for the same key, m and
 * r on both sides. The matrix is not stored in a key: it is expanded again from the 32-byte rho,
 * which travels at the end of the encapsulation key.
 */
#include "crypto/mlkem.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "crypto/keccak.h"
#include "crypto/mlkem_poly.h"

namespace olva::crypto {

void mlkem_detail::wipe(void* p, std::size_t n) { sodium_memzero(p, n); }

using namespace mlkem_detail;
using keccak::Bytes;
using base::ErrorKind;
using base::fail;
using base::Result;

namespace {

/// Wipes an object when the scope ends, however it ends.
template <class T>
struct WipeOnExit {
  explicit WipeOnExit(T& x) : t(x) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  // sizeof on the reference gives the size of the object itself, so a guard on s[K] clears the
  // whole array. Declare the object before its guard: locals die in reverse order, and the wipe
  // needs the object still alive.
  ~WipeOnExit() { wipe(&t, sizeof t); }
  T& t;
};

Result<void> random_bytes(std::uint8_t* out, std::size_t n) {
  // sodium_init() returns 1 when it has already run, so calling it each time is fine.
  // randombytes_buf() has no error result, which leaves this as the one place to report a failure.
  if (sodium_init() < 0) return fail(ErrorKind::other, "the system random number generator failed");
  randombytes_buf(out, n);
  return {};
}

// Â[i][j] = SampleNTT(XOF(rho || j || i)), four entries at a time; the transposed matrix swaps the
// two index bytes. Three blocks of XOF output fill an entry about 99 times in 100; the rest take
// more blocks of the same stream. A short last group repeats its final entry.
template <unsigned K>
void gen_matrix(Poly (&a)[K][K], const std::uint8_t rho[32], bool transposed) {
  constexpr unsigned kEntries = K * K;
  constexpr std::size_t kFirst = 3;
  for (unsigned base = 0; base < kEntries; base += 4) {
    std::uint8_t seeds[4][34];
    std::uint8_t buf[4][kFirst * keccak::kShake128Rate];
    const std::uint8_t* in[4];
    std::uint8_t* out[4];
    Poly* dst[4];
    for (unsigned j = 0; j < 4; ++j) {
      const unsigned idx = std::min(base + j, kEntries - 1);
      const unsigned row = idx / K, col = idx % K;
      std::memcpy(seeds[j], rho, 32);
      seeds[j][32] = static_cast<std::uint8_t>(transposed ? row : col);
      seeds[j][33] = static_cast<std::uint8_t>(transposed ? col : row);
      in[j] = seeds[j];
      out[j] = buf[j];
      dst[j] = &a[row][col];
    }
    keccak::ShakeX4 xof(keccak::kShake128Rate, in, 34);
    xof.squeeze_blocks(out, kFirst);
    const unsigned lanes = std::min(4u, kEntries - base);  // the rest repeat the last entry
    // Lanes past the last entry count as full from the start, or the loop below would never end
    // for them.
    unsigned filled[4] = {kN, kN, kN, kN};
    for (unsigned j = 0; j < lanes; ++j) filled[j] = sample_ntt(*dst[j], 0, buf[j], sizeof buf[j]);
    // The four streams advance together, so a lane that already has its 256 coefficients is
    // offered more bytes and must take none. A block of 168 bytes holds 56 whole 3-byte groups, so
    // no group is split between calls.
    while (*std::min_element(filled, filled + 4) < kN) {
      xof.squeeze_blocks(out, 1);
      for (unsigned j = 0; j < lanes; ++j) {
        filled[j] = sample_ntt(*dst[j], filled[j], buf[j], keccak::kShake128Rate);
      }
    }
  }
}

// SamplePolyCBD_2(PRF_2(seed, nonce0 + i)) into polys[i], four at a time.
void sample_noise(Poly* const* polys, unsigned count, const std::uint8_t seed[32], unsigned nonce0) {
  for (unsigned base = 0; base < count; base += 4) {
    std::uint8_t in_bytes[4][33];
    std::uint8_t buf[4][keccak::kShake256Rate];
    const std::uint8_t* in[4];
    std::uint8_t* out[4];
    for (unsigned j = 0; j < 4; ++j) {
      const unsigned i = std::min(base + j, count - 1);
      std::memcpy(in_bytes[j], seed, 32);
      // Each polynomial needs its own nonce, or two would come out equal. Repeated lanes reuse the
      // last nonce, and their output is dropped.
      in_bytes[j][32] = static_cast<std::uint8_t>(nonce0 + i);
      in[j] = in_bytes[j];
      out[j] = buf[j];
    }
    keccak::ShakeX4 prf(keccak::kShake256Rate, in, 33);
    // One block of 136 bytes is enough, as 256 coefficients at 4 bits each use 128.
    prf.squeeze_blocks(out, 1);
    for (unsigned j = 0; j < std::min(4u, count - base); ++j) cbd2(*polys[base + j], buf[j]);
    wipe(in_bytes, sizeof in_bytes);
    wipe(buf, sizeof buf);
  }
}

// Keeps the optimiser from turning mask arithmetic on a secret back into a branch.
inline std::uint32_t value_barrier(std::uint32_t x) {
  // The empty assembly claims to change x, so the compiler can no longer reason about which values
  // it may hold.
  __asm__("" : "+r"(x));
  return x;
}

/// K-PKE (the inner public-key encryption) and the KEM steps of one parameter set.
template <unsigned K>
struct Scheme {
  using Kem = MlKem<K>;
  static constexpr unsigned kDu = Kem::kDu;
  static constexpr unsigned kDv = Kem::kDv;
  static constexpr std::size_t kPolyBytes = 384;
  // Also the offset of rho in the encapsulation key, since t packs to the same size as s: 4 times
  // 384 is 1536 for K = 4.
  static constexpr std::size_t kPkeSecretSize = kPolyBytes * K;

  // ML-KEM.KeyGen_internal(d, z).
  static void keygen(const std::uint8_t d[32], const std::uint8_t z[32],
                     typename Kem::KeyPair& out) {
    std::uint8_t g_in[33];
    std::uint8_t rho_sigma[64];
    Poly s[K], e[K];
    WipeOnExit w1{g_in};
    WipeOnExit w2{rho_sigma};
    WipeOnExit w3{s};
    WipeOnExit w4{e};
    std::memcpy(g_in, d, 32);
    g_in[32] = static_cast<std::uint8_t>(K);  // domain separation by the rank
    keccak::sha3_512({Bytes(g_in, 33)}, rho_sigma);
    const std::uint8_t* rho = rho_sigma;
    const std::uint8_t* sigma = rho_sigma + 32;

    Poly a[K][K];
    gen_matrix<K>(a, rho, false);
    Poly* noise[2 * K];
    for (unsigned i = 0; i < K; ++i) {
      // The order fixes the nonces: for K = 4, s takes 0 to 3 and e takes 4 to 7. Swapping them
      // would give a different key from the same seed.
      noise[i] = &s[i];
      noise[K + i] = &e[i];
    }
    sample_noise(noise, 2 * K, sigma, 0);
    for (unsigned i = 0; i < K; ++i) {
      ntt(s[i]);
      ntt(e[i]);
    }

    std::uint8_t* ek = out.encaps_key.data();
    for (unsigned i = 0; i < K; ++i) {
      Poly t;
      basemul_acc(t, a[i], s, K);
      // The product carries a Montgomery factor that has to be cancelled before e is added; in
      // encrypt() and decrypt() invntt_tomont() does that.
      poly_tomont(t);
      poly_add(t, e[i]);
      poly_reduce(t);
      encode12(t, ek + kPolyBytes * i);
    }
    std::memcpy(ek + kPkeSecretSize, rho, 32);

    // For K = 4 the parts are s at 0, the encapsulation key at 1536, its hash at 3104 and z at
    // 3136, which ends at 3168. decaps() and check_decaps_key() read by these offsets.
    std::uint8_t* dk = out.decaps_key.data();
    for (unsigned i = 0; i < K; ++i) encode12(s[i], dk + kPolyBytes * i);
    std::memcpy(dk + kPkeSecretSize, ek, Kem::kEncapsKeySize);
    keccak::sha3_256({Bytes(ek, Kem::kEncapsKeySize)}, dk + kPkeSecretSize + Kem::kEncapsKeySize);
    std::memcpy(dk + kPkeSecretSize + Kem::kEncapsKeySize + 32, z, 32);
  }

  // K-PKE.Encrypt(ek, m, r).
  static void encrypt(const std::uint8_t* ek, const std::uint8_t m[32],
                      const std::uint8_t r[32], std::uint8_t* ct) {
    Poly y[K], e1[K], e2, mu, u[K], v;
    WipeOnExit w1{y};
    WipeOnExit w2{e1};
    WipeOnExit w3{e2};
    WipeOnExit w4{mu};
    WipeOnExit w5{u};
    WipeOnExit w6{v};
    Poly t[K];
    // t was stored in transformed form, so it is only unpacked; y is the one noise vector that
    // needs ntt() below.
    for (unsigned i = 0; i < K; ++i) decode12(t[i], ek + kPolyBytes * i);
    Poly at[K][K];
    gen_matrix<K>(at, ek + kPkeSecretSize, true);

    Poly* noise[2 * K + 1];
    for (unsigned i = 0; i < K; ++i) {
      noise[i] = &y[i];
      noise[K + i] = &e1[i];
    }
    noise[2 * K] = &e2;
    sample_noise(noise, 2 * K + 1, r, 0);
    for (unsigned i = 0; i < K; ++i) ntt(y[i]);

    for (unsigned i = 0; i < K; ++i) {
      basemul_acc(u[i], at[i], y, K);
      invntt_tomont(u[i]);
      poly_add(u[i], e1[i]);
      poly_reduce(u[i]);
    }
    basemul_acc(v, t, y, K);
    invntt_tomont(v);
    poly_add(v, e2);
    // Each bit of m becomes a coefficient, 0 or 1665, about half of 3329, which decrypt() can tell
    // apart despite the noise.
    decode_decompress(mu, 1, m);
    poly_add(v, mu);
    poly_reduce(v);

    for (unsigned i = 0; i < K; ++i) compress_encode(u[i], kDu, ct + 32 * kDu * i);
    // For K = 4 each part of u takes 352 bytes, so v starts at 1408 and its 160 bytes end at 1568.
    compress_encode(v, kDv, ct + 32 * kDu * K);
  }

  // K-PKE.Decrypt(dk_pke, c).
  static void decrypt(const std::uint8_t* dk_pke, const std::uint8_t* ct, std::uint8_t m[32]) {
    Poly s[K], w;
    WipeOnExit w1{s};
    WipeOnExit w2{w};
    Poly u[K], v;
    for (unsigned i = 0; i < K; ++i) {
      decode_decompress(u[i], kDu, ct + 32 * kDu * i);
      ntt(u[i]);
    }
    decode_decompress(v, kDv, ct + 32 * kDu * K);
    for (unsigned i = 0; i < K; ++i) decode12(s[i], dk_pke + kPolyBytes * i);
    basemul_acc(w, s, u, K);
    invntt_tomont(w);
    // w becomes v minus s times u, which is the encoded message plus small noise. Rounding to one
    // bit then removes the noise: 833 to 2496 gives 1, the rest 0.
    poly_sub_from(w, v);
    poly_reduce(w);
    compress_encode(w, 1, m);
  }

  // ML-KEM.Encaps_internal(ek, m) on a checked key.
  static void encaps(const std::uint8_t* ek, const std::uint8_t m[32],
                     typename Kem::Encapsulation& out) {
    std::uint8_t ek_hash[32];
    std::uint8_t key_r[64];
    WipeOnExit w1{key_r};
    keccak::sha3_256({Bytes(ek, Kem::kEncapsKeySize)}, ek_hash);
    // Hashing the key's own hash with m ties the result to this receiver. The first 32 bytes are
    // the shared secret and the last 32 drive the encryption noise.
    keccak::sha3_512({Bytes(m, 32), Bytes(ek_hash, 32)}, key_r);
    encrypt(ek, m, key_r + 32, out.ciphertext.data());
    std::memcpy(out.shared_secret.data(), key_r, 32);
  }

  // The hash check of the decapsulation key, then ML-KEM.Decaps_internal(dk, c), on checked
  // lengths. False when the check fails.
  static bool decaps(const std::uint8_t* dk, const std::uint8_t* ct, typename Kem::SharedSecret& out) {
    const std::uint8_t* ek = dk + kPkeSecretSize;
    const std::uint8_t* ek_hash = ek + Kem::kEncapsKeySize;
    const std::uint8_t* z = ek_hash + 32;
    std::uint8_t m[32], key_r[64], rejected[32];
    typename Kem::Ciphertext again;
    WipeOnExit w1{m};
    WipeOnExit w2{key_r};
    WipeOnExit w3{rejected};
    WipeOnExit w4{again};

    // H(ek) for the check and the rejection key J(z || c) share the rate of 136 bytes and about
    // the same length, so one four-way pass gives both.
    std::uint8_t z_ct[32 + Kem::kCiphertextSize];
    WipeOnExit w5{z_ct};
    // The rejection key is computed for good ciphertexts too, so the work done does not show which
    // kind arrived.
    std::memcpy(z_ct, z, 32);
    std::memcpy(z_ct + 32, ct, Kem::kCiphertextSize);
    std::uint8_t ek_hash_now[32];
    const keccak::X4Message hashes[4] = {
        {Bytes(ek, Kem::kEncapsKeySize), 0x06, ek_hash_now}, {Bytes(z_ct, sizeof z_ct), 0x1f, rejected}, {}, {}};
    keccak::hash_x4(keccak::kShake256Rate, hashes, 32);
    // The stored hash and the key it covers are public, so an ordinary compare is fine.
    if (std::memcmp(ek_hash_now, ek_hash, 32) != 0) return false;

    decrypt(dk, ct, m);
    keccak::sha3_512({Bytes(m, 32), Bytes(ek_hash, 32)}, key_r);
    encrypt(ek, m, key_r + 32, again.data());

    // Constant-time: all bytes are compared, and the key is chosen by mask, not by branch.
    std::uint32_t diff = 0;
    for (std::size_t i = 0; i < Kem::kCiphertextSize; ++i) diff |= ct[i] ^ again[i];
    // diff is at most 255, so 0 - diff has its top bit set unless diff is 0. For diff = 4 it is
    // 0xfffffffc, giving 1 and a mask of 0xff; for 0 both stay 0.
    const std::uint32_t differs = value_barrier((0u - diff) >> 31);
    const auto mask = static_cast<std::uint8_t>(0u - differs);
    for (std::size_t i = 0; i < 32; ++i) {
      out.bytes[i] = static_cast<std::uint8_t>(key_r[i] ^ (mask & (key_r[i] ^ rejected[i])));
    }
    // True also covers a rejected ciphertext; the caller is not told which of the two keys it got.
    return true;
  }
};

template <unsigned K>
std::string wrong_length(std::string_view what, std::size_t want, std::size_t got) {
  return std::string(MlKem<K>::kName) + " " + std::string(what) + " must be " + std::to_string(want) +
         " bytes, not " + std::to_string(got);
}

template <unsigned K>
base::Error hash_check_failed() {
  return base::Error(ErrorKind::invalid_input,
                     std::string(MlKem<K>::kName) +
                         " decapsulation key does not hold the hash of its encapsulation key");
}

}  // namespace

template <unsigned K>
Result<typename MlKem<K>::KeyPair> MlKem<K>::keygen_from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kSeedSize) {
    return fail(ErrorKind::invalid_input, wrong_length<K>("seed (d || z)", kSeedSize, seed.size()));
  }
  return keygen_from_seed(seed.first(32), seed.subspan(32));
}

template <unsigned K>
Result<typename MlKem<K>::KeyPair> MlKem<K>::keygen_from_seed(std::span<const std::uint8_t> d,
                                                              std::span<const std::uint8_t> z) {
  if (d.size() != 32) return fail(ErrorKind::invalid_input, wrong_length<K>("seed d", 32, d.size()));
  if (z.size() != 32) return fail(ErrorKind::invalid_input, wrong_length<K>("seed z", 32, z.size()));
  KeyPair out;
  Scheme<K>::keygen(d.data(), z.data(), out);
  return out;
}

template <unsigned K>
Result<typename MlKem<K>::KeyPair> MlKem<K>::keygen() {
  MlKemSecret<kSeedSize> seed;
  OLVA_TRY(random_bytes(seed.data(), seed.size()));
  return keygen_from_seed(seed.span());
}

template <unsigned K>
Result<void> MlKem<K>::check_encaps_key(std::span<const std::uint8_t> ek) {
  if (ek.size() != kEncapsKeySize) {
    return fail(ErrorKind::invalid_input, wrong_length<K>("encapsulation key", kEncapsKeySize, ek.size()));
  }
  for (unsigned i = 0; i < K; ++i) {
    // Only the K packed polynomials are checked; the last 32 bytes are rho, where any value is
    // allowed.
    if (!decode12_in_range(ek.data() + 384 * i)) {
      return fail(ErrorKind::invalid_input,
                  std::string(kName) + " encapsulation key has a coefficient of 3329 or more");
    }
  }
  return {};
}

template <unsigned K>
Result<void> MlKem<K>::check_decaps_key(std::span<const std::uint8_t> dk) {
  if (dk.size() != kDecapsKeySize) {
    return fail(ErrorKind::invalid_input, wrong_length<K>("decapsulation key", kDecapsKeySize, dk.size()));
  }
  std::uint8_t ek_hash[32];
  const std::uint8_t* ek = dk.data() + 384 * K;
  keccak::sha3_256({Bytes(ek, kEncapsKeySize)}, ek_hash);
  if (std::memcmp(ek_hash, ek + kEncapsKeySize, 32) != 0) return fail(hash_check_failed<K>());
  return {};
}

template <unsigned K>
Result<typename MlKem<K>::EncapsKey> MlKem<K>::encaps_key_of(std::span<const std::uint8_t> dk) {
  if (dk.size() != kDecapsKeySize) {
    return fail(ErrorKind::invalid_input, wrong_length<K>("decapsulation key", kDecapsKeySize, dk.size()));
  }
  EncapsKey ek;
  std::memcpy(ek.data(), dk.data() + 384 * K, kEncapsKeySize);
  return ek;
}

template <unsigned K>
Result<typename MlKem<K>::Encapsulation> MlKem<K>::encaps(std::span<const std::uint8_t> ek,
                                                          std::span<const std::uint8_t> m) {
  OLVA_TRY(check_encaps_key(ek));
  if (m.size() != kMessageSize) {
    return fail(ErrorKind::invalid_input, wrong_length<K>("encapsulation message m", kMessageSize, m.size()));
  }
  Encapsulation out;
  Scheme<K>::encaps(ek.data(), m.data(), out);
  return out;
}

template <unsigned K>
Result<typename MlKem<K>::Encapsulation> MlKem<K>::encaps(std::span<const std::uint8_t> ek) {
  MlKemSecret<kMessageSize> m;
  OLVA_TRY(random_bytes(m.data(), m.size()));
  return encaps(ek, m.span());
}

template <unsigned K>
Result<typename MlKem<K>::SharedSecret> MlKem<K>::decaps(std::span<const std::uint8_t> dk,
                                                         std::span<const std::uint8_t> ct) {
  // Both lengths must hold before Scheme::decaps() follows its offsets into dk. After that only
  // the stored hash can cause an error.
  if (ct.size() != kCiphertextSize) {
    return fail(ErrorKind::invalid_input, wrong_length<K>("ciphertext", kCiphertextSize, ct.size()));
  }
  if (dk.size() != kDecapsKeySize) {
    return fail(ErrorKind::invalid_input, wrong_length<K>("decapsulation key", kDecapsKeySize, dk.size()));
  }
  SharedSecret out;
  if (!Scheme<K>::decaps(dk.data(), ct.data(), out)) return fail(hash_check_failed<K>());
  return out;
}

// The member definitions live in this source file and the header declares these two as extern, so
// a new rank needs an entry here and in the header, besides a wider static_assert.
template class MlKem<3>;
template class MlKem<4>;

}  // namespace olva::crypto
