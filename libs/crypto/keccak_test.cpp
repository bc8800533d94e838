/*
 * Checks the Keccak code against OpenSSL's digests of the same input. One-shot hashes are compared
 * first, then a sponge fed and drained in uneven chunks, then the two four-way forms, whose lanes
 * must each match a separate single hash.
 */
#include "crypto/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

namespace olva::crypto::keccak {
namespace {

using Buf = std::vector<std::uint8_t>;

// Reference result from OpenSSL. An extendable-output function is asked for n bytes; a fixed
// digest writes its own full length whatever n is, so n must then be the digest size.
Buf evp(const char* name, const Buf& in, std::size_t n) {
  Buf out(n);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_DigestInit_ex2(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, in.data(), in.size());
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EVP_DigestFinalXOF(ctx, out.data(), n);
  } else {
    EVP_DigestFinal_ex(ctx, out.data(), nullptr);
  }
  EVP_MD_free(md);
  EVP_MD_CTX_free(ctx);
  return out;
}

// The step 131 is odd, so byte values repeat only after 256 positions and a misplaced lane or
// block shows up. For n = 34 the bytes begin 34, 165.
Buf input(std::size_t n) {
  Buf b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + n);
  return b;
}

// Input lengths on both sides of each rate (72, 136, 168) and of several blocks.
const std::size_t kLengths[] = {0, 1, 33, 71, 72, 73, 135, 136, 137, 167, 168, 169, 1184, 1568};

TEST(Keccak, AgreesWithOpenSsl) {
  for (std::size_t len : kLengths) {
    const Buf in = input(len);
    Buf out(64);
    sha3_256({in}, out.data());
    EXPECT_EQ(Buf(out.begin(), out.begin() + 32), evp("SHA3-256", in, 32)) << len;
    sha3_512({in}, out.data());
    EXPECT_EQ(out, evp("SHA3-512", in, 64)) << len;
    // 700 bytes reach into a fifth block at rate 168 and a sixth at rate 136, so squeezing has to
    // permute again several times.
    Buf x(700);
    shake128({in}, x.data(), x.size());
    EXPECT_EQ(x, evp("SHAKE128", in, x.size())) << len;
    shake256({in}, x.data(), x.size());
    EXPECT_EQ(x, evp("SHAKE256", in, x.size())) << len;
  }
}

TEST(Keccak, ChunkedAbsorbAndSqueezeMatchOneShot) {
  const Buf in = input(400);
  const Buf want = evp("SHAKE128", in, 1000);
  Sponge s(kShake128Rate, 0x1f);
  // Chunks that straddle block edges on both sides.
  s.absorb(std::span(in).first(1));
  s.absorb(std::span(in).subspan(1, 200));
  s.absorb(std::span(in).subspan(201));
  Buf got(1000);
  std::size_t at = 0;
  // After 1 + 166 bytes one byte of the first block is left, so the chunk of 2 crosses into the
  // next, and 168 then starts at position 1 and crosses again.
  for (std::size_t chunk : {1, 166, 2, 168, 300, 363}) {
    s.squeeze(got.data() + at, chunk);
    at += chunk;
  }
  ASSERT_EQ(at, got.size());
  EXPECT_EQ(got, want);
}

TEST(Keccak, FourWayMatchesFourSingles) {
  for (std::size_t rate : {kShake128Rate, kShake256Rate}) {
    const char* name = rate == kShake128Rate ? "SHAKE128" : "SHAKE256";
    Buf in[4];
    const std::uint8_t* ins[4];
    Buf out[4];
    std::uint8_t* outs[4];
    for (int j = 0; j < 4; ++j) {
      in[j] = input(34);  // equal lengths, different contents
      in[j][0] = static_cast<std::uint8_t>(j);
      ins[j] = in[j].data();
      out[j].resize(4 * rate);
      outs[j] = out[j].data();
    }
    ShakeX4 x(rate, ins, 34);
    x.squeeze_blocks(outs, 3);
    // squeeze_blocks writes from the start of each pointer, so the caller moves them on; the
    // sponge state itself carries over to the fourth block.
    for (int j = 0; j < 4; ++j) outs[j] += 3 * rate;
    x.squeeze_blocks(outs, 1);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(out[j], evp(name, in[j], 4 * rate)) << name << " " << j;
  }
}

TEST(Keccak, FourWayHashOfUnequalMessages) {
  // Lengths with different block counts (and one lane unused) still give each its own digest.
  const Buf a = input(1184), b = input(1120), c = input(135);
  Buf out_a(32), out_b(32), out_c(32);
  // SHA3-256 and SHAKE256 share rate 136 and can mix in one call. The first two messages take 9
  // blocks and the third only 1, so its digest must be copied out before later permutations change
  // its lane. Its 135 bytes also put both padding marks in the same last byte.
  const X4Message messages[4] = {
      {a, 0x06, out_a.data()}, {b, 0x1f, out_b.data()}, {c, 0x06, out_c.data()}, {}};
  hash_x4(kShake256Rate, messages, 32);
  EXPECT_EQ(out_a, evp("SHA3-256", a, 32));
  EXPECT_EQ(out_b, evp("SHAKE256", b, 32));
  EXPECT_EQ(out_c, evp("SHA3-256", c, 32));
}

}  // namespace
}  // namespace olva::crypto::keccak
