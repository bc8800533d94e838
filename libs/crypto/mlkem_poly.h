#pragma once
// Arithmetic on ML-KEM polynomials: the ring Z_q[X]/(X^256 + 1) with q = 3329, the number-theoretic
// transform, sampling and the byte encodings. Internal to the ML-KEM code.
//
// Coefficients are int16 values kept small but not always reduced; products go through Montgomery
// reduction (R = 2^16). Nothing here branches on or indexes by a coefficient value, except the
// rejection sampler (its input is public) and the modulus check of public keys.

#include <array>
#include <cstddef>
#include <cstdint>

namespace olva::crypto::mlkem_detail {

inline constexpr int kQ = 3329;
inline constexpr int kN = 256;

/// One polynomial, by coefficient (or, after ntt, by its 128 degree-one residues).
struct Poly {
  std::array<std::int16_t, kN> c;
};

/// Montgomery reduction: a * 2^-16 mod q, in (-q, q), for |a| < q * 2^15.
inline std::int16_t montgomery_reduce(std::int32_t a) {
  constexpr std::int16_t kQinv = -3327;  // q^-1 mod 2^16, as a signed value
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQinv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

/// The centred representative of a mod q, in [-(q-1)/2, (q-1)/2].
inline std::int16_t barrett_reduce(std::int16_t a) {
  constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const std::int32_t t = ((v * a + (1 << 25)) >> 26) * kQ;
  return static_cast<std::int16_t>(a - t);
}

void poly_reduce(Poly& p);
/// Multiplies by 2^16 (into the Montgomery domain).
void poly_tomont(Poly& p);
void poly_add(Poly& r, const Poly& a);
/// r = a - r.
void poly_sub_from(Poly& r, const Poly& a);

/// Forward transform, output in bit-reversed order and reduced.
void ntt(Poly& p);
/// Inverse transform, also multiplying by 2^16 (undoing the factor basemul leaves).
void invntt_tomont(Poly& p);
/// r = sum over i < n of a[i] * b[i] in the transform domain (with a factor 2^-16), reduced.
void basemul_acc(Poly& r, const Poly* a, const Poly* b, unsigned n);
/// The same three without vector instructions (what runs on a processor without AVX2).
void ntt_portable(Poly& p);
void invntt_tomont_portable(Poly& p);
void basemul_acc_portable(Poly& r, const Poly* a, const Poly* b, unsigned n);
/// True when ntt, invntt_tomont and basemul_acc run their AVX2 forms here.
bool poly_arithmetic_vectorised();

/// SamplePolyCBD with eta = 2 from 128 bytes.
void cbd2(Poly& p, const std::uint8_t buf[128]);
/// SampleNTT from XOF output: fills coefficients from `filled` on; returns how many are filled.
unsigned sample_ntt(Poly& p, unsigned filled, const std::uint8_t* buf, std::size_t len);
/// The same without vector instructions (what sample_ntt runs on a processor without AVX2).
unsigned sample_ntt_portable(Poly& p, unsigned filled, const std::uint8_t* buf, std::size_t len);
/// True when sample_ntt runs its AVX2 form here.
bool sample_ntt_vectorised();

/// ByteEncode_12 of the canonical form of each coefficient (384 bytes).
void encode12(const Poly& p, std::uint8_t out[384]);
/// ByteDecode_12 with each value reduced mod q.
void decode12(Poly& p, const std::uint8_t in[384]);
/// True when every 12-bit value of the 384 bytes is below q (the encapsulation-key check).
bool decode12_in_range(const std::uint8_t in[384]);

/// ByteEncode_d(Compress_d(p)) for d in {1, 4, 5, 10, 11}: 32 * d bytes.
void compress_encode(const Poly& p, unsigned d, std::uint8_t* out);
/// Decompress_d(ByteDecode_d(in)).
void decode_decompress(Poly& p, unsigned d, const std::uint8_t* in);

}  // namespace olva::crypto::mlkem_detail
