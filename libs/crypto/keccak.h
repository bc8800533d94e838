#pragma once
// Keccak-f[1600] and the FIPS 202 sponges ML-KEM needs: SHA3-256, SHA3-512, SHAKE128 and SHAKE256,
// with incremental squeezing and a four-way form that runs four equal-length instances at once.
//
// Written here rather than taken from OpenSSL because OpenSSL 3.0 can squeeze an XOF only once and
// its per-call set-up costs more than hashing ML-KEM's short inputs; checked against OpenSSL in the
// tests. The state is wiped when a sponge is destroyed, since it may hold secret input.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace olva::crypto::keccak {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kShake128Rate = 168;
inline constexpr std::size_t kShake256Rate = 136;

/// The permutation on one state of 25 lanes.
void f1600(std::uint64_t state[25]);
/// The permutation on four states, lane-interleaved: state[4 * i + j] is lane i of state j.
void f1600_x4(std::uint64_t state[100]);

/// One sponge: absorb any number of chunks, then squeeze any number of bytes.
class Sponge {
 public:
  /// rate in bytes; domain is the padding's first byte (0x06 for SHA-3, 0x1f for SHAKE).
  Sponge(std::size_t rate, std::uint8_t domain) : rate_(rate), domain_(domain) {}
  ~Sponge();
  Sponge(const Sponge&) = delete;
  Sponge& operator=(const Sponge&) = delete;

  void absorb(Bytes in);
  void squeeze(std::uint8_t* out, std::size_t n);

 private:
  void finish();

  std::uint64_t s_[25] = {};
  std::size_t rate_;
  std::size_t pos_ = 0;
  std::uint8_t domain_;
  bool squeezing_ = false;
};

/// Four SHAKE instances whose inputs are equal in length and shorter than one block; squeezed a
/// block at a time.
class ShakeX4 {
 public:
  ShakeX4(std::size_t rate, const std::uint8_t* const in[4], std::size_t in_len);
  ~ShakeX4();
  ShakeX4(const ShakeX4&) = delete;
  ShakeX4& operator=(const ShakeX4&) = delete;

  /// Writes the next `blocks` blocks of each instance j to out[j] (rate * blocks bytes each).
  void squeeze_blocks(std::uint8_t* const out[4], std::size_t blocks);

 private:
  alignas(32) std::uint64_t s_[100] = {};
  std::size_t rate_;
};

/// One message of a four-way hash: its bytes, the padding's first byte (0x06 for SHA-3, 0x1f for
/// SHAKE), and where its output goes (nullptr for an unused lane).
struct X4Message {
  Bytes data;
  std::uint8_t domain = 0x1f;
  std::uint8_t* out = nullptr;
};

/// Four sponges of the same rate over messages of any lengths, each giving out_len <= rate bytes;
/// costs about as much as the longest of them alone.
void hash_x4(std::size_t rate, const X4Message (&messages)[4], std::size_t out_len);

void sha3_256(std::initializer_list<Bytes> parts, std::uint8_t out[32]);
void sha3_512(std::initializer_list<Bytes> parts, std::uint8_t out[64]);
void shake128(std::initializer_list<Bytes> parts, std::uint8_t* out, std::size_t n);
void shake256(std::initializer_list<Bytes> parts, std::uint8_t* out, std::size_t n);

}  // namespace olva::crypto::keccak
