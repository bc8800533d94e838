#include "crypto/keccak.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "crypto/mlkem.h"

namespace olva::crypto::keccak {

static_assert(std::endian::native == std::endian::little, "lanes are read as little-endian words");

namespace {

// Round constants from the degree-8 LFSR of FIPS 202 (rc in 3.2.5).
constexpr std::array<std::uint64_t, 24> make_round_constants() {
  std::array<std::uint64_t, 24> rc{};
  unsigned lfsr = 1;
  for (auto& c : rc) {
    for (unsigned j = 0; j < 7; ++j) {
      if (lfsr & 1) c ^= std::uint64_t{1} << ((1u << j) - 1);
      lfsr = (lfsr & 0x80) ? ((lfsr << 1) ^ 0x71) & 0xff : (lfsr << 1) & 0xff;
    }
  }
  return rc;
}
constexpr auto kRc = make_round_constants();
static_assert(kRc[0] == 1 && kRc[1] == 0x8082 && kRc[23] == 0x8000000080008008);

// Rotation offsets (rho) by lane index x + 5y, and for each lane after pi, the lane it comes from:
// pi moves (x, y) to (y, 2x + 3y).
struct RhoPi {
  std::array<int, 25> rho{};
  std::array<int, 25> from{};
};
constexpr RhoPi make_rho_pi() {
  RhoPi t;
  int x = 1, y = 0;
  for (int i = 0; i < 24; ++i) {
    t.rho[x + 5 * y] = ((i + 1) * (i + 2) / 2) % 64;
    const int ny = (2 * x + 3 * y) % 5;
    x = y;
    y = ny;
  }
  for (int lx = 0; lx < 5; ++lx) {
    for (int ly = 0; ly < 5; ++ly) t.from[ly + 5 * ((2 * lx + 3 * ly) % 5)] = lx + 5 * ly;
  }
  return t;
}
constexpr RhoPi kRhoPi = make_rho_pi();
static_assert(kRhoPi.rho[1] == 1 && kRhoPi.rho[2] == 62 && kRhoPi.rho[24] == 14 && kRhoPi.rho[5] == 36);
static_assert(kRhoPi.from[0] == 0 && kRhoPi.from[1] == 6 && kRhoPi.from[5] == 3);

// Out-parameter form: a vector lane type passed or returned by value would change the ABI of this
// helper between the baseline and AVX builds.
template <class L>
[[gnu::always_inline]] inline void rotl_to(L& out, const L& x, int n) {
  if (n == 0) {
    out = x;
  } else {
    out = (x << n) | (x >> (64 - n));
  }
}

// One round from state a into state e, on any lane type: a 64-bit word, or a vector of words for
// several states at once. Each output plane is made from its five rotated lanes as soon as they are
// ready, which keeps the live values within the registers.
template <class L>
[[gnu::always_inline]] inline void round(const L* a, L* e, std::uint64_t rc) {
  L c[5], d[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) {
    rotl_to(d[x], c[(x + 1) % 5], 1);
    d[x] ^= c[(x + 4) % 5];
  }
#pragma GCC unroll 5
  for (int y = 0; y < 5; ++y) {
    L b[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      const int i = kRhoPi.from[x + 5 * y];
      const L t = a[i] ^ d[i % 5];
      rotl_to(b[x], t, kRhoPi.rho[i]);
    }
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) e[x + 5 * y] = b[x] ^ (~b[(x + 1) % 5] & b[(x + 2) % 5]);
  }
  e[0] ^= rc;
}

// The 24 rounds, alternating between the state a and the scratch state e.
template <class L>
[[gnu::always_inline]] inline void rounds(L* a, L* e) {
  for (int r = 0; r < 24; r += 2) {
    round(a, e, kRc[r]);
    round(e, a, kRc[r + 1]);
  }
}

using Lanes4 = std::uint64_t __attribute__((vector_size(32)));

}  // namespace

// The single form gains BMI's and-not where the processor has it, chosen at load time.
[[gnu::target_clones("bmi", "default")]] void f1600(std::uint64_t state[25]) {
  std::uint64_t scratch[25];
  rounds(state, scratch);
  mlkem_detail::wipe(scratch, sizeof scratch);
}

namespace {

[[gnu::always_inline]] inline void x4_body(std::uint64_t state[100]) {
  Lanes4 a[25], scratch[25];
  std::memcpy(a, state, sizeof a);
  rounds(a, scratch);
  std::memcpy(state, a, sizeof a);
  mlkem_detail::wipe(a, sizeof a);
  mlkem_detail::wipe(scratch, sizeof scratch);
}

// AVX-512 gives one-instruction rotations and three-input logic on the four lanes.
[[gnu::target("avx512f,avx512vl")]] void f1600_x4_avx512(std::uint64_t state[100]) { x4_body(state); }
[[gnu::target("avx2")]] void f1600_x4_avx2(std::uint64_t state[100]) { x4_body(state); }
void f1600_x4_baseline(std::uint64_t state[100]) { x4_body(state); }

// Chosen once by what the processor reports it has (not by its model: a virtual machine or an
// emulator may hide features of the model it names).
using X4Function = void (*)(std::uint64_t*);
X4Function pick_x4() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512f")) return f1600_x4_avx512;
  if (__builtin_cpu_supports("avx2")) return f1600_x4_avx2;
  return f1600_x4_baseline;
}

}  // namespace

void f1600_x4(std::uint64_t state[100]) {
  static const X4Function chosen = pick_x4();
  chosen(state);
}

Sponge::~Sponge() { mlkem_detail::wipe(s_, sizeof s_); }

void Sponge::absorb(Bytes in) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(s_);
  const std::uint8_t* p = in.data();
  std::size_t n = in.size();
  while (n > 0) {
    const std::size_t take = std::min(n, rate_ - pos_);
    std::size_t i = 0;
    if (pos_ % 8 == 0) {  // whole lanes at a time where the position allows
      for (; i + 8 <= take; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        s_[(pos_ + i) / 8] ^= w;
      }
    }
    for (; i < take; ++i) bytes[pos_ + i] ^= p[i];
    pos_ += take;
    p += take;
    n -= take;
    if (pos_ == rate_) {
      f1600(s_);
      pos_ = 0;
    }
  }
}

void Sponge::finish() {
  auto* bytes = reinterpret_cast<std::uint8_t*>(s_);
  bytes[pos_] ^= domain_;
  bytes[rate_ - 1] ^= 0x80;
  f1600(s_);
  pos_ = 0;
  squeezing_ = true;
}

void Sponge::squeeze(std::uint8_t* out, std::size_t n) {
  if (!squeezing_) finish();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s_);
  while (n > 0) {
    if (pos_ == rate_) {
      f1600(s_);
      pos_ = 0;
    }
    const std::size_t take = std::min(n, rate_ - pos_);
    std::memcpy(out, bytes + pos_, take);
    pos_ += take;
    out += take;
    n -= take;
  }
}

ShakeX4::ShakeX4(std::size_t rate, const std::uint8_t* const in[4], std::size_t in_len) : rate_(rate) {
  for (std::size_t j = 0; j < 4; ++j) {
    std::uint64_t lanes[25] = {};
    auto* bytes = reinterpret_cast<std::uint8_t*>(lanes);
    std::memcpy(bytes, in[j], in_len);
    bytes[in_len] ^= 0x1f;
    bytes[rate - 1] ^= 0x80;
    for (std::size_t i = 0; i < 25; ++i) s_[4 * i + j] = lanes[i];
    mlkem_detail::wipe(lanes, sizeof lanes);
  }
}

ShakeX4::~ShakeX4() { mlkem_detail::wipe(s_, sizeof s_); }

void ShakeX4::squeeze_blocks(std::uint8_t* const out[4], std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b) {
    f1600_x4(s_);
    for (std::size_t j = 0; j < 4; ++j) {
      std::uint8_t* o = out[j] + b * rate_;
      for (std::size_t i = 0; i < rate_ / 8; ++i) std::memcpy(o + 8 * i, &s_[4 * i + j], 8);
    }
  }
}

void hash_x4(std::size_t rate, const X4Message (&messages)[4], std::size_t out_len) {
  alignas(32) std::uint64_t s[100] = {};
  std::size_t blocks[4], most = 0;
  for (std::size_t j = 0; j < 4; ++j) {
    blocks[j] = messages[j].data.size() / rate + 1;  // the last block holds the padding
    most = std::max(most, blocks[j]);
  }
  for (std::size_t b = 0; b < most; ++b) {
    for (std::size_t j = 0; j < 4; ++j) {
      if (b >= blocks[j]) continue;
      std::uint64_t lanes[25] = {};
      auto* bytes = reinterpret_cast<std::uint8_t*>(lanes);
      const std::size_t at = b * rate;
      const std::size_t take = std::min(rate, messages[j].data.size() - at);
      if (take > 0) std::memcpy(bytes, messages[j].data.data() + at, take);
      if (b + 1 == blocks[j]) {
        bytes[take] ^= messages[j].domain;
        bytes[rate - 1] ^= 0x80;
      }
      for (std::size_t i = 0; i < rate / 8; ++i) s[4 * i + j] ^= lanes[i];
      mlkem_detail::wipe(lanes, sizeof lanes);
    }
    f1600_x4(s);
    for (std::size_t j = 0; j < 4; ++j) {
      if (b + 1 != blocks[j] || !messages[j].out) continue;
      std::uint64_t lanes[25];
      for (std::size_t i = 0; i < 25; ++i) lanes[i] = s[4 * i + j];
      std::memcpy(messages[j].out, lanes, out_len);
      mlkem_detail::wipe(lanes, sizeof lanes);
    }
  }
  mlkem_detail::wipe(s, sizeof s);
}

namespace {
void run(std::size_t rate, std::uint8_t domain, std::initializer_list<Bytes> parts, std::uint8_t* out,
         std::size_t n) {
  Sponge s(rate, domain);
  for (Bytes p : parts) s.absorb(p);
  s.squeeze(out, n);
}
}  // namespace

void sha3_256(std::initializer_list<Bytes> parts, std::uint8_t out[32]) { run(136, 0x06, parts, out, 32); }
void sha3_512(std::initializer_list<Bytes> parts, std::uint8_t out[64]) { run(72, 0x06, parts, out, 64); }
void shake128(std::initializer_list<Bytes> parts, std::uint8_t* out, std::size_t n) {
  run(kShake128Rate, 0x1f, parts, out, n);
}
void shake256(std::initializer_list<Bytes> parts, std::uint8_t* out, std::size_t n) {
  run(kShake256Rate, 0x1f, parts, out, n);
}

}  // namespace olva::crypto::keccak
