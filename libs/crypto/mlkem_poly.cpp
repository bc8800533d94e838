#include "crypto/mlkem_poly.h"

#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "crypto/mlkem.h"

namespace olva::crypto::mlkem_detail {

// The transforms and products are built twice: for AVX2 (sixteen lanes), chosen at load time where
// the processor has it, and for the baseline.
#define OLVA_MLKEM_VECTOR [[gnu::target_clones("avx2", "default")]]

namespace {

constexpr unsigned bitrev7(unsigned x) {
  unsigned r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1u) << (6 - i);
  return r;
}

// zeta^bitrev7(i) * 2^16 mod q, centred, for zeta = 17 (a primitive 256th root of unity mod q).
constexpr std::array<std::int16_t, 128> make_zetas() {
  std::array<std::int16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) {
    long long v = 1;
    for (unsigned e = 0; e < bitrev7(i); ++e) v = v * 17 % kQ;
    v = v * 65536 % kQ;
    if (v > kQ / 2) v -= kQ;
    z[i] = static_cast<std::int16_t>(v);
  }
  return z;
}
constexpr std::array<std::int16_t, 128> kZetas = make_zetas();
static_assert(kZetas[1] == -758 && kZetas[127] == 1628);

constexpr std::array<std::int16_t, 128> make_pair_zetas() {
  std::array<std::int16_t, 128> z{};
  for (unsigned k = 0; k < 128; ++k) {
    const std::int16_t v = kZetas[64 + k / 2];
    z[k] = static_cast<std::int16_t>(k % 2 ? -v : v);
  }
  return z;
}
constexpr std::array<std::int16_t, 128> kPairZetas = make_pair_zetas();

// Montgomery product a * b * 2^-16 mod q, in (-q, q), written with 16-bit halves only so that
// loops of it vectorise to packed high/low multiplies: a*b - t*q is a multiple of 2^16, so its
// high half is the difference of the two high halves.
inline std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  constexpr std::int16_t kQinv = -3327;  // q^-1 mod 2^16
  const auto lo = static_cast<std::int16_t>(a * b);
  const auto t = static_cast<std::int16_t>(lo * kQinv);
  const auto hi = static_cast<std::int16_t>((static_cast<std::int32_t>(a) * b) >> 16);
  const auto tq = static_cast<std::int16_t>((static_cast<std::int32_t>(t) * kQ) >> 16);
  return static_cast<std::int16_t>(hi - tq);
}

// The canonical representative in [0, q) of a value in (-q, q).
inline std::uint16_t canonical(std::int16_t a) {
  a = static_cast<std::int16_t>(a + ((a >> 15) & kQ));
  return static_cast<std::uint16_t>(a);
}

// Compress_d(x) = round(x * 2^d / q) mod 2^d for x in [0, q), without a division instruction (whose
// time may depend on x): round(x * 2^d / q) = floor((x * 2^d + (q - 1) / 2) / q) since q is odd, and
// the quotient is a multiply by about 2^s / q and a shift, in 32 bits where the product fits. Every
// x is checked at compile time.
template <unsigned d>
struct CompressConstants {
  using T = std::conditional_t<(d <= 5), std::uint32_t, std::uint64_t>;
  static constexpr unsigned s = d <= 5 ? 22 : 29;
  static constexpr T m = (T{1} << s) / kQ + 1;
};

template <unsigned d>
constexpr std::uint16_t compress_coeff(std::uint32_t x) {
  using C = CompressConstants<d>;
  const typename C::T n = (static_cast<typename C::T>(x) << d) + (kQ - 1) / 2;
  return static_cast<std::uint16_t>(static_cast<typename C::T>(n * C::m) >> C::s) & ((1u << d) - 1);
}

template <unsigned d>
constexpr bool compress_is_exact() {
  for (std::uint32_t x = 0; x < kQ; ++x) {
    const std::uint32_t exact = ((2 * (x << d) + kQ) / (2 * kQ)) & ((1u << d) - 1);
    if (compress_coeff<d>(x) != exact) return false;
  }
  return true;
}
static_assert(compress_is_exact<1>() && compress_is_exact<4>() && compress_is_exact<5>() &&
              compress_is_exact<10>() && compress_is_exact<11>());

// Writes 256 values of d bits each, least significant bit first.
template <unsigned d>
void pack(const std::uint16_t* v, std::uint8_t* out) {
  std::uint64_t acc = 0;
  unsigned bits = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= static_cast<std::uint64_t>(v[i]) << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

template <unsigned d>
void unpack(const std::uint8_t* in, std::uint16_t* v) {
  std::uint64_t acc = 0;
  unsigned bits = 0;
  const std::uint64_t mask = (std::uint64_t{1} << d) - 1;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= static_cast<std::uint64_t>(*in++) << bits;
      bits += 8;
    }
    v[i] = static_cast<std::uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

}  // namespace

OLVA_MLKEM_VECTOR void poly_reduce(Poly& p) {
  for (auto& x : p.c) x = barrett_reduce(x);
}

OLVA_MLKEM_VECTOR void poly_tomont(Poly& p) {
  constexpr std::int32_t f = (std::uint64_t{1} << 32) % kQ;
  for (auto& x : p.c) x = montgomery_reduce(static_cast<std::int32_t>(x) * f);
}

void poly_add(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] + a.c[i]);
}

void poly_sub_from(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(a.c[i] - r.c[i]);
}

namespace {

// One layer of butterflies on blocks of 2 * len coefficients, block b using kZetas[k0 + b] (forward)
// or kZetas[k0 - b] (inverse). With len fixed at compile time the loop over a block unrolls, so
// even the short layers vectorise across blocks.
template <unsigned len>
[[gnu::always_inline]] inline void ntt_layer(std::int16_t* r) {
  constexpr unsigned k0 = 128 / len;
  for (unsigned b = 0; b < 128 / len; ++b) {
    const std::int16_t zeta = kZetas[k0 + b];
    std::int16_t* x = r + 2 * len * b;
    for (unsigned j = 0; j < len; ++j) {
      const std::int16_t t = fqmul(zeta, x[j + len]);
      x[j + len] = static_cast<std::int16_t>(x[j] - t);
      x[j] = static_cast<std::int16_t>(x[j] + t);
    }
  }
}

template <unsigned len>
[[gnu::always_inline]] inline void invntt_layer(std::int16_t* r) {
  constexpr unsigned k0 = 256 / len - 1;
  for (unsigned b = 0; b < 128 / len; ++b) {
    const std::int16_t zeta = kZetas[k0 - b];
    std::int16_t* x = r + 2 * len * b;
    for (unsigned j = 0; j < len; ++j) {
      const std::int16_t t = x[j];
      x[j] = barrett_reduce(static_cast<std::int16_t>(t + x[j + len]));
      x[j + len] = fqmul(zeta, static_cast<std::int16_t>(x[j + len] - t));
    }
  }
}

}  // namespace

OLVA_MLKEM_VECTOR void ntt_portable(Poly& p) {
  std::int16_t* r = p.c.data();
  ntt_layer<128>(r);
  ntt_layer<64>(r);
  ntt_layer<32>(r);
  ntt_layer<16>(r);
  ntt_layer<8>(r);
  ntt_layer<4>(r);
  ntt_layer<2>(r);
  for (auto& x : p.c) x = barrett_reduce(x);
}

OLVA_MLKEM_VECTOR void invntt_tomont_portable(Poly& p) {
  constexpr std::int16_t f = 1441;  // 2^32 / 128 mod q
  std::int16_t* r = p.c.data();
  invntt_layer<2>(r);
  invntt_layer<4>(r);
  invntt_layer<8>(r);
  invntt_layer<16>(r);
  invntt_layer<32>(r);
  invntt_layer<64>(r);
  invntt_layer<128>(r);
  for (auto& x : p.c) x = fqmul(x, f);
}

OLVA_MLKEM_VECTOR void basemul_acc_portable(Poly& r, const Poly* a, const Poly* b, unsigned n) {
  // Pair k holds the residue mod X^2 - zeta_k, zeta_k = +-zetas[64 + k/2]; even and odd
  // coefficients are summed apart so the loop over k vectorises. Each term is below 2q in size,
  // so the sum of up to four fits an int16 before the reduction.
  std::int16_t even[kN / 2] = {}, odd[kN / 2] = {};
  for (unsigned m = 0; m < n; ++m) {
    const auto& x = a[m].c;
    const auto& y = b[m].c;
    for (int k = 0; k < kN / 2; ++k) {
      const std::int16_t x0 = x[2 * k], x1 = x[2 * k + 1], y0 = y[2 * k], y1 = y[2 * k + 1];
      even[k] = static_cast<std::int16_t>(even[k] + fqmul(fqmul(x1, y1), kPairZetas[k]) + fqmul(x0, y0));
      odd[k] = static_cast<std::int16_t>(odd[k] + fqmul(x0, y1) + fqmul(x1, y0));
    }
  }
  for (int k = 0; k < kN / 2; ++k) {
    r.c[2 * k] = barrett_reduce(even[k]);
    r.c[2 * k + 1] = barrett_reduce(odd[k]);
  }
}

#if defined(__x86_64__)
namespace {

// The transforms and the products by hand for AVX2, sixteen coefficients a register, doing the same
// operations on each coefficient as the portable forms above (so the results are the same bits).

constexpr std::int16_t kQinv16 = -3327;  // q^-1 mod 2^16

// zeta * q^-1 mod 2^16: with it the Montgomery product by a constant takes one multiply fewer.
constexpr std::int16_t times_qinv(std::int16_t z) { return static_cast<std::int16_t>(z * kQinv16); }

constexpr std::array<std::int16_t, 128> make_zetas_qinv() {
  std::array<std::int16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) z[i] = times_qinv(kZetas[i]);
  return z;
}
constexpr std::array<std::int16_t, 128> kZetasQinv = make_zetas_qinv();

// The short layers (len 8, 4, 2) work on 32 coefficients at a time, loaded as A (the first 16) and
// B, and regrouped so that X holds the first coefficient and Y the second of sixteen butterflies:
//   len 8: X = low halves of A and B, Y = high halves;
//   len 4: in each 128-bit half, X = the low 64 bits of A and B, Y = the high 64 bits;
//   len 2: X = the even 32-bit words of A and B interleaved, Y = the odd ones.
// The offset (within the 32) of the coefficient in lane p of X, to build the zeta of each lane.
constexpr unsigned short_layer_offset(unsigned len, unsigned p) {
  if (len == 8) return p < 8 ? p : 16 + (p - 8);
  if (len == 4) {
    const unsigned half = p / 8, w = p % 8;
    return (w < 4 ? 0 : 16) + 8 * half + w % 4;
  }
  const unsigned u = p / 2, s = p % 2;
  return (u % 2 == 0 ? 2 * u : 16 + 2 * (u - 1)) + s;
}

// For each group of 32 coefficients, the zeta of each lane of X (forward or inverse order), and the
// same times q^-1.
struct ShortLayerZetas {
  std::array<std::array<std::int16_t, 16>, 8> z, zq;
};
constexpr ShortLayerZetas make_short_layer_zetas(unsigned len, bool inverse) {
  ShortLayerZetas t{};
  for (unsigned g = 0; g < 8; ++g) {
    for (unsigned p = 0; p < 16; ++p) {
      const unsigned block = (32 * g + short_layer_offset(len, p)) / (2 * len);
      const std::int16_t z = inverse ? kZetas[256 / len - 1 - block] : kZetas[128 / len + block];
      t.z[g][p] = z;
      t.zq[g][p] = times_qinv(z);
    }
  }
  return t;
}
alignas(32) constexpr ShortLayerZetas kForward8 = make_short_layer_zetas(8, false);
alignas(32) constexpr ShortLayerZetas kForward4 = make_short_layer_zetas(4, false);
alignas(32) constexpr ShortLayerZetas kForward2 = make_short_layer_zetas(2, false);
alignas(32) constexpr ShortLayerZetas kInverse8 = make_short_layer_zetas(8, true);
alignas(32) constexpr ShortLayerZetas kInverse4 = make_short_layer_zetas(4, true);
alignas(32) constexpr ShortLayerZetas kInverse2 = make_short_layer_zetas(2, true);

// basemul's zetas in the odd lanes (where x1 * y1 lands), the even lanes unused.
constexpr std::array<std::int16_t, kN> make_basemul_zetas(bool qinv) {
  std::array<std::int16_t, kN> z{};
  for (unsigned k = 0; k < 128; ++k) z[2 * k + 1] = qinv ? times_qinv(kPairZetas[k]) : kPairZetas[k];
  return z;
}
alignas(32) constexpr std::array<std::int16_t, kN> kBasemulZetas = make_basemul_zetas(false);
alignas(32) constexpr std::array<std::int16_t, kN> kBasemulZetasQinv = make_basemul_zetas(true);

#define OLVA_AVX2_INLINE [[gnu::target("avx2"), gnu::always_inline]] inline

OLVA_AVX2_INLINE __m256i load16(const std::int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
OLVA_AVX2_INLINE void store16(std::int16_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// fqmul lane by lane, given b and b * q^-1: t = a * b * q^-1 mod 2^16, result hi(a * b) - hi(t * q).
OLVA_AVX2_INLINE __m256i fqmul_by(__m256i a, __m256i b, __m256i bqinv) {
  const __m256i t = _mm256_mullo_epi16(a, bqinv);
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, b), _mm256_mulhi_epi16(t, _mm256_set1_epi16(kQ)));
}

OLVA_AVX2_INLINE __m256i fqmul_avx2(__m256i a, __m256i b) {
  const __m256i t = _mm256_mullo_epi16(_mm256_mullo_epi16(a, b), _mm256_set1_epi16(kQinv16));
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, b), _mm256_mulhi_epi16(t, _mm256_set1_epi16(kQ)));
}

// barrett_reduce: (v * a + 2^25) >> 26 is (hi(v * a) + 2^9) >> 10, the 2^25 being a multiple of 2^16.
OLVA_AVX2_INLINE __m256i barrett_avx2(__m256i a) {
  constexpr std::int16_t v = ((1 << 26) + kQ / 2) / kQ;
  __m256i t = _mm256_mulhi_epi16(a, _mm256_set1_epi16(v));
  t = _mm256_srai_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(1 << 9)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ)));
}

OLVA_AVX2_INLINE void butterfly(__m256i& x, __m256i& y, __m256i z, __m256i zq) {
  const __m256i t = fqmul_by(y, z, zq);
  y = _mm256_sub_epi16(x, t);
  x = _mm256_add_epi16(x, t);
}

OLVA_AVX2_INLINE void inverse_butterfly(__m256i& x, __m256i& y, __m256i z, __m256i zq) {
  const __m256i t = x;
  x = barrett_avx2(_mm256_add_epi16(t, y));
  y = fqmul_by(_mm256_sub_epi16(y, t), z, zq);
}

template <unsigned len, bool inverse>
OLVA_AVX2_INLINE void long_layer_avx2(std::int16_t* r) {
  for (unsigned b = 0; b < 128 / len; ++b) {
    const unsigned k = inverse ? 256 / len - 1 - b : 128 / len + b;
    const __m256i z = _mm256_set1_epi16(kZetas[k]), zq = _mm256_set1_epi16(kZetasQinv[k]);
    std::int16_t* x = r + 2 * len * b;
    for (unsigned j = 0; j < len; j += 16) {
      __m256i a = load16(x + j), c = load16(x + j + len);
      if constexpr (inverse) {
        inverse_butterfly(a, c, z, zq);
      } else {
        butterfly(a, c, z, zq);
      }
      store16(x + j, a);
      store16(x + j + len, c);
    }
  }
}

// Regrouping for the short layers; each is its own inverse in the sense that split(join(x, y)) = x, y.
template <unsigned len>
OLVA_AVX2_INLINE void regroup(__m256i a, __m256i b, __m256i& x, __m256i& y) {
  if constexpr (len == 8) {
    x = _mm256_permute2x128_si256(a, b, 0x20);
    y = _mm256_permute2x128_si256(a, b, 0x31);
  } else if constexpr (len == 4) {
    x = _mm256_unpacklo_epi64(a, b);
    y = _mm256_unpackhi_epi64(a, b);
  } else {
    x = _mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xAA);
    y = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), b, 0xAA);
  }
}

template <unsigned len, bool inverse>
OLVA_AVX2_INLINE void short_layer_avx2(std::int16_t* r, const ShortLayerZetas& zetas) {
  for (unsigned g = 0; g < 8; ++g) {
    __m256i x, y;
    regroup<len>(load16(r + 32 * g), load16(r + 32 * g + 16), x, y);
    const __m256i z = load16(zetas.z[g].data()), zq = load16(zetas.zq[g].data());
    if constexpr (inverse) {
      inverse_butterfly(x, y, z, zq);
    } else {
      butterfly(x, y, z, zq);
    }
    __m256i a, b;
    regroup<len>(x, y, a, b);
    store16(r + 32 * g, a);
    store16(r + 32 * g + 16, b);
  }
}

[[gnu::target("avx2")]] void ntt_avx2(Poly& p) {
  std::int16_t* r = p.c.data();
  long_layer_avx2<128, false>(r);
  long_layer_avx2<64, false>(r);
  long_layer_avx2<32, false>(r);
  long_layer_avx2<16, false>(r);
  short_layer_avx2<8, false>(r, kForward8);
  short_layer_avx2<4, false>(r, kForward4);
  short_layer_avx2<2, false>(r, kForward2);
  for (int i = 0; i < kN; i += 16) store16(r + i, barrett_avx2(load16(r + i)));
}

[[gnu::target("avx2")]] void invntt_tomont_avx2(Poly& p) {
  constexpr std::int16_t f = 1441;  // as in the portable form
  std::int16_t* r = p.c.data();
  short_layer_avx2<2, true>(r, kInverse2);
  short_layer_avx2<4, true>(r, kInverse4);
  short_layer_avx2<8, true>(r, kInverse8);
  long_layer_avx2<16, true>(r);
  long_layer_avx2<32, true>(r);
  long_layer_avx2<64, true>(r);
  long_layer_avx2<128, true>(r);
  const __m256i fv = _mm256_set1_epi16(f), fq = _mm256_set1_epi16(times_qinv(f));
  for (int i = 0; i < kN; i += 16) store16(r + i, fqmul_by(load16(r + i), fv, fq));
}

// The coefficients stay interleaved (even lanes x0/y0, odd lanes x1/y1): x * y gives x0y0 and x1y1,
// x times y with each pair swapped gives x0y1 and x1y0; shifting by 16 bits within 32-bit words
// brings the partner term over for the sums.
[[gnu::target("avx2")]] void basemul_acc_avx2(Poly& r, const Poly* a, const Poly* b, unsigned n) {
  const __m256i swap_pairs = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,  //
                                              2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  for (int i = 0; i < kN; i += 16) {
    const __m256i z = load16(kBasemulZetas.data() + i), zq = load16(kBasemulZetasQinv.data() + i);
    __m256i acc = _mm256_setzero_si256();
    for (unsigned m = 0; m < n; ++m) {
      const __m256i x = load16(a[m].c.data() + i), y = load16(b[m].c.data() + i);
      const __m256i same = fqmul_avx2(x, y);
      const __m256i cross = fqmul_avx2(x, _mm256_shuffle_epi8(y, swap_pairs));
      const __m256i even = _mm256_add_epi16(same, _mm256_srli_epi32(fqmul_by(same, z, zq), 16));
      const __m256i odd = _mm256_add_epi16(cross, _mm256_slli_epi32(cross, 16));
      acc = _mm256_add_epi16(acc, _mm256_blend_epi16(even, odd, 0xAA));
    }
    store16(r.c.data() + i, barrett_avx2(acc));
  }
}

#undef OLVA_AVX2_INLINE

}  // namespace
#endif

bool poly_arithmetic_vectorised() {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

void ntt(Poly& p) {
#if defined(__x86_64__)
  if (poly_arithmetic_vectorised()) return ntt_avx2(p);
#endif
  ntt_portable(p);
}

void invntt_tomont(Poly& p) {
#if defined(__x86_64__)
  if (poly_arithmetic_vectorised()) return invntt_tomont_avx2(p);
#endif
  invntt_tomont_portable(p);
}

void basemul_acc(Poly& r, const Poly* a, const Poly* b, unsigned n) {
#if defined(__x86_64__)
  if (poly_arithmetic_vectorised()) return basemul_acc_avx2(r, a, b, n);
#endif
  basemul_acc_portable(r, a, b, n);
}

void cbd2(Poly& p, const std::uint8_t buf[128]) {
  for (int i = 0; i < kN / 8; ++i) {
    const std::uint32_t t = static_cast<std::uint32_t>(buf[4 * i]) |
                            static_cast<std::uint32_t>(buf[4 * i + 1]) << 8 |
                            static_cast<std::uint32_t>(buf[4 * i + 2]) << 16 |
                            static_cast<std::uint32_t>(buf[4 * i + 3]) << 24;
    // Each 2-bit field of d holds the sum of one pair of input bits.
    const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      const auto a = static_cast<std::int16_t>((d >> (4 * j)) & 3);
      const auto b = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
      p.c[8 * i + j] = static_cast<std::int16_t>(a - b);
    }
  }
}

unsigned sample_ntt_portable(Poly& p, unsigned filled, const std::uint8_t* buf, std::size_t len) {
  // The input is public, but a branch per candidate mispredicts about one time in five: while two
  // slots are free, write both candidates and advance by whether each is kept.
  std::size_t pos = 0;
  for (; filled + 2 <= kN && pos + 3 <= len; pos += 3) {
    const unsigned d1 = buf[pos] | (static_cast<unsigned>(buf[pos + 1] & 0x0f) << 8);
    const unsigned d2 = (buf[pos + 1] >> 4) | (static_cast<unsigned>(buf[pos + 2]) << 4);
    p.c[filled] = static_cast<std::int16_t>(d1);
    filled += d1 < kQ;
    p.c[filled] = static_cast<std::int16_t>(d2);
    filled += d2 < kQ;
  }
  for (; filled < kN && pos + 3 <= len; pos += 3) {
    const unsigned d1 = buf[pos] | (static_cast<unsigned>(buf[pos + 1] & 0x0f) << 8);
    const unsigned d2 = (buf[pos + 1] >> 4) | (static_cast<unsigned>(buf[pos + 2]) << 4);
    if (d1 < kQ) p.c[filled++] = static_cast<std::int16_t>(d1);
    if (d2 < kQ && filled < kN) p.c[filled++] = static_cast<std::int16_t>(d2);
  }
  return filled;
}

#if defined(__x86_64__)
namespace {

// For each set of kept candidates among eight 16-bit lanes (bit k: lane k kept), the byte shuffle
// that moves the kept lanes to the front, in order.
constexpr std::array<std::array<std::uint8_t, 16>, 256> make_compress_shuffles() {
  std::array<std::array<std::uint8_t, 16>, 256> t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned out = 0;
    for (unsigned k = 0; k < 8; ++k) {
      if (!((m >> k) & 1)) continue;
      t[m][2 * out] = static_cast<std::uint8_t>(2 * k);
      t[m][2 * out + 1] = static_cast<std::uint8_t>(2 * k + 1);
      ++out;
    }
    for (unsigned i = 2 * out; i < 16; ++i) t[m][i] = 0x80;
  }
  return t;
}
alignas(16) constexpr auto kCompressShuffles = make_compress_shuffles();

// Sixteen candidates (24 bytes) a step: unpacked to 16-bit lanes, compared with q, and the kept
// ones moved to the front of each half and stored; the same values in the same order as the
// portable sampler, which finishes what is left.
[[gnu::target("avx2,popcnt")]] unsigned sample_ntt_avx2(Poly& p, unsigned filled, const std::uint8_t* buf,
                                                        std::size_t len) {
  // In each 128-bit half, the two bytes of each of its eight candidates: the low half holds bytes
  // 0..15 of the step, the high half bytes 8..23.
  const __m256i pick = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                        4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
  const __m256i twelve_bits = _mm256_set1_epi16(0x0fff);
  const __m256i q = _mm256_set1_epi16(kQ);
  std::size_t pos = 0;
  for (; filled + 16 <= kN && pos + 32 <= len; pos += 24) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + pos));
    v = _mm256_permute4x64_epi64(v, 0x94);  // 64-bit words 0,1 | 1,2
    v = _mm256_shuffle_epi8(v, pick);
    // Even candidates are the low twelve bits of their pair of bytes, odd ones the high twelve.
    v = _mm256_blend_epi16(v, _mm256_srli_epi16(v, 4), 0xAA);
    v = _mm256_and_si256(v, twelve_bits);
    const __m256i kept = _mm256_cmpgt_epi16(q, v);
    const __m128i kept8 = _mm_packs_epi16(_mm256_castsi256_si128(kept), _mm256_extracti128_si256(kept, 1));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(kept8));
    const unsigned lo = mask & 0xff, hi = mask >> 8;
    const __m128i first = _mm_shuffle_epi8(
        _mm256_castsi256_si128(v), _mm_load_si128(reinterpret_cast<const __m128i*>(kCompressShuffles[lo].data())));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p.c.data() + filled), first);
    filled += static_cast<unsigned>(_mm_popcnt_u32(lo));
    const __m128i second = _mm_shuffle_epi8(
        _mm256_extracti128_si256(v, 1), _mm_load_si128(reinterpret_cast<const __m128i*>(kCompressShuffles[hi].data())));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p.c.data() + filled), second);
    filled += static_cast<unsigned>(_mm_popcnt_u32(hi));
  }
  return sample_ntt_portable(p, filled, buf + pos, len - pos);
}

}  // namespace
#endif

bool sample_ntt_vectorised() {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  return avx2;
#else
  return false;
#endif
}

unsigned sample_ntt(Poly& p, unsigned filled, const std::uint8_t* buf, std::size_t len) {
#if defined(__x86_64__)
  if (sample_ntt_vectorised()) return sample_ntt_avx2(p, filled, buf, len);
#endif
  return sample_ntt_portable(p, filled, buf, len);
}

OLVA_MLKEM_VECTOR void encode12(const Poly& p, std::uint8_t out[384]) {
  // Reduce in a loop of its own (it vectorises), then pack.
  std::uint16_t v[kN];
  for (int i = 0; i < kN; ++i) v[i] = canonical(barrett_reduce(p.c[i]));
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint16_t a = v[2 * i], b = v[2 * i + 1];
    out[3 * i] = static_cast<std::uint8_t>(a);
    out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
  }
  wipe(v, sizeof v);  // may be the secret vector
}

OLVA_MLKEM_VECTOR void decode12(Poly& p, const std::uint8_t in[384]) {
  for (int i = 0; i < kN / 2; ++i) {
    p.c[2 * i] = static_cast<std::int16_t>(in[3 * i] | ((in[3 * i + 1] & 0x0f) << 8));
    p.c[2 * i + 1] = static_cast<std::int16_t>((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
  }
  // Values up to 4095 are below 2q: one masked subtraction reduces them.
  for (auto& x : p.c) {
    const auto r = static_cast<std::int16_t>(x - kQ);
    x = static_cast<std::int16_t>(r + ((r >> 15) & kQ));
  }
}

bool decode12_in_range(const std::uint8_t in[384]) {
  unsigned bad = 0;
  for (int i = 0; i < kN / 2; ++i) {
    const unsigned a = in[3 * i] | ((in[3 * i + 1] & 0x0fu) << 8);
    const unsigned b = (in[3 * i + 1] >> 4) | (static_cast<unsigned>(in[3 * i + 2]) << 4);
    bad |= static_cast<unsigned>(a >= kQ) | static_cast<unsigned>(b >= kQ);
  }
  return bad == 0;
}

namespace {
template <unsigned d>
void compress_pack(const Poly& p, std::uint8_t* out) {
  std::uint16_t v[kN];
  for (int i = 0; i < kN; ++i) v[i] = compress_coeff<d>(canonical(barrett_reduce(p.c[i])));
  pack<d>(v, out);
  wipe(v, sizeof v);  // may be the message bits
}
}  // namespace

OLVA_MLKEM_VECTOR void compress_encode(const Poly& p, unsigned d, std::uint8_t* out) {
  switch (d) {
    case 1: compress_pack<1>(p, out); break;
    case 4: compress_pack<4>(p, out); break;
    case 5: compress_pack<5>(p, out); break;
    case 10: compress_pack<10>(p, out); break;
    default: compress_pack<11>(p, out); break;
  }
}

OLVA_MLKEM_VECTOR void decode_decompress(Poly& p, unsigned d, const std::uint8_t* in) {
  std::uint16_t v[kN];
  switch (d) {
    case 1: unpack<1>(in, v); break;
    case 4: unpack<4>(in, v); break;
    case 5: unpack<5>(in, v); break;
    case 10: unpack<10>(in, v); break;
    default: unpack<11>(in, v); break;
  }
  for (int i = 0; i < kN; ++i) {
    // round(y * q / 2^d)
    p.c[i] = static_cast<std::int16_t>((static_cast<std::uint32_t>(v[i]) * kQ + (1u << (d - 1))) >> d);
  }
}

}  // namespace olva::crypto::mlkem_detail
