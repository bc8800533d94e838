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

OLVA_MLKEM_VECTOR void ntt(Poly& p) {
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

OLVA_MLKEM_VECTOR void invntt_tomont(Poly& p) {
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

OLVA_MLKEM_VECTOR void basemul_acc(Poly& r, const Poly* a, const Poly* b, unsigned n) {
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
