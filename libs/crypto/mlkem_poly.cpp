#include "crypto/mlkem_poly.h"

#include "crypto/mlkem.h"

namespace olva::crypto::mlkem_detail {

namespace {

constexpr std::int16_t kQinv = -3327;  // q^-1 mod 2^16, as a signed value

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

inline std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}

// The canonical representative in [0, q) of a value in (-q, q).
inline std::uint16_t canonical(std::int16_t a) {
  a = static_cast<std::int16_t>(a + ((a >> 15) & kQ));
  return static_cast<std::uint16_t>(a);
}

// floor(n / q) for n < 2^24 without a division instruction (whose time may depend on n):
// with m = ceil(2^46 / q), m*q - 2^46 < 2^22 makes the quotient exact.
constexpr std::uint64_t kDivM = ((std::uint64_t{1} << 46) + kQ - 1) / kQ;
inline std::uint32_t div_q(std::uint32_t n) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(n) * kDivM) >> 46);
}

// Writes 256 values of d bits each, least significant bit first.
void pack(const std::uint16_t* v, unsigned d, std::uint8_t* out) {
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

void unpack(const std::uint8_t* in, unsigned d, std::uint16_t* v) {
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

std::int16_t montgomery_reduce(std::int32_t a) {
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQinv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

std::int16_t barrett_reduce(std::int16_t a) {
  constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const std::int32_t t = ((v * a + (1 << 25)) >> 26) * kQ;
  return static_cast<std::int16_t>(a - t);
}

void poly_reduce(Poly& p) {
  for (auto& x : p.c) x = barrett_reduce(x);
}

void poly_tomont(Poly& p) {
  constexpr std::int32_t f = (std::uint64_t{1} << 32) % kQ;
  for (auto& x : p.c) x = montgomery_reduce(static_cast<std::int32_t>(x) * f);
}

void poly_add(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] + a.c[i]);
}

void poly_sub_from(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(a.c[i] - r.c[i]);
}

void ntt(Poly& p) {
  auto& r = p.c;
  unsigned k = 1;
  for (unsigned len = 128; len >= 2; len >>= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      const std::int16_t zeta = kZetas[k++];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int16_t t = fqmul(zeta, r[j + len]);
        r[j + len] = static_cast<std::int16_t>(r[j] - t);
        r[j] = static_cast<std::int16_t>(r[j] + t);
      }
    }
  }
  poly_reduce(p);
}

void invntt_tomont(Poly& p) {
  constexpr std::int16_t f = 1441;  // 2^32 / 128 mod q
  auto& r = p.c;
  unsigned k = 127;
  for (unsigned len = 2; len <= 128; len <<= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      const std::int16_t zeta = kZetas[k--];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int16_t t = r[j];
        r[j] = barrett_reduce(static_cast<std::int16_t>(t + r[j + len]));
        r[j + len] = fqmul(zeta, static_cast<std::int16_t>(r[j + len] - t));
      }
    }
  }
  for (auto& x : r) x = fqmul(x, f);
}

void basemul_acc(Poly& r, const Poly* a, const Poly* b, unsigned n) {
  for (int i = 0; i < kN; i += 4) {
    const std::int16_t zeta = kZetas[64 + i / 4];
    std::int32_t r0 = 0, r1 = 0, r2 = 0, r3 = 0;
    for (unsigned m = 0; m < n; ++m) {
      const auto& x = a[m].c;
      const auto& y = b[m].c;
      r0 += fqmul(fqmul(x[i + 1], y[i + 1]), zeta) + fqmul(x[i], y[i]);
      r1 += fqmul(x[i], y[i + 1]) + fqmul(x[i + 1], y[i]);
      r2 += fqmul(fqmul(x[i + 3], y[i + 3]), static_cast<std::int16_t>(-zeta)) + fqmul(x[i + 2], y[i + 2]);
      r3 += fqmul(x[i + 2], y[i + 3]) + fqmul(x[i + 3], y[i + 2]);
    }
    // Each term is below 2q in size, so at most four of them fit an int16 before reduction.
    r.c[i] = barrett_reduce(static_cast<std::int16_t>(r0));
    r.c[i + 1] = barrett_reduce(static_cast<std::int16_t>(r1));
    r.c[i + 2] = barrett_reduce(static_cast<std::int16_t>(r2));
    r.c[i + 3] = barrett_reduce(static_cast<std::int16_t>(r3));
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

unsigned sample_ntt(Poly& p, unsigned filled, const std::uint8_t* buf, std::size_t len) {
  for (std::size_t pos = 0; filled < kN && pos + 3 <= len; pos += 3) {
    const unsigned d1 = buf[pos] | (static_cast<unsigned>(buf[pos + 1] & 0x0f) << 8);
    const unsigned d2 = (buf[pos + 1] >> 4) | (static_cast<unsigned>(buf[pos + 2]) << 4);
    if (d1 < kQ) p.c[filled++] = static_cast<std::int16_t>(d1);
    if (d2 < kQ && filled < kN) p.c[filled++] = static_cast<std::int16_t>(d2);
  }
  return filled;
}

void encode12(const Poly& p, std::uint8_t out[384]) {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint16_t a = canonical(barrett_reduce(p.c[2 * i]));
    const std::uint16_t b = canonical(barrett_reduce(p.c[2 * i + 1]));
    out[3 * i] = static_cast<std::uint8_t>(a);
    out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
  }
}

void decode12(Poly& p, const std::uint8_t in[384]) {
  for (int i = 0; i < kN / 2; ++i) {
    const int a = in[3 * i] | ((in[3 * i + 1] & 0x0f) << 8);
    const int b = (in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4);
    // Values up to 4095 are below 2q: one masked subtraction reduces them.
    const auto ra = static_cast<std::int16_t>(a - kQ);
    const auto rb = static_cast<std::int16_t>(b - kQ);
    p.c[2 * i] = static_cast<std::int16_t>(ra + ((ra >> 15) & kQ));
    p.c[2 * i + 1] = static_cast<std::int16_t>(rb + ((rb >> 15) & kQ));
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

void compress_encode(const Poly& p, unsigned d, std::uint8_t* out) {
  std::uint16_t v[kN];
  const std::uint32_t mask = (1u << d) - 1;
  for (int i = 0; i < kN; ++i) {
    const std::uint32_t x = canonical(barrett_reduce(p.c[i]));
    // round(x * 2^d / q) = floor((x * 2^d + (q - 1) / 2) / q), since q is odd.
    v[i] = static_cast<std::uint16_t>(div_q((x << d) + (kQ - 1) / 2) & mask);
  }
  pack(v, d, out);
  wipe(v, sizeof v);  // may be the message bits
}

void decode_decompress(Poly& p, unsigned d, const std::uint8_t* in) {
  std::uint16_t v[kN];
  unpack(in, d, v);
  for (int i = 0; i < kN; ++i) {
    // round(y * q / 2^d)
    p.c[i] = static_cast<std::int16_t>((static_cast<std::uint32_t>(v[i]) * kQ + (1u << (d - 1))) >> d);
  }
}

}  // namespace olva::crypto::mlkem_detail
