#include "crypto/mlkem.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/folders.h"
#include "base/text.h"
#include "crypto/mlkem_poly.h"
#include "crypto/test_support.h"

namespace olva::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes seq_bytes(std::size_t n, std::uint8_t start) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + 7 * i);
  return b;
}

template <class C>
Bytes to_bytes(const C& c) {
  return Bytes(c.data(), c.data() + c.size());
}

// J(z || c) computed apart from the code under test.
Bytes shake256_32(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Bytes out(32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex2(ctx, EVP_shake256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinalXOF(ctx, out.data(), out.size());
  EVP_MD_CTX_free(ctx);
  return out;
}

// Sets the 12-bit coefficient `index` of an encoded polynomial vector.
void set_coefficient(std::uint8_t* p, std::size_t index, unsigned value) {
  std::uint8_t* t = p + index / 2 * 3;
  if (index % 2 == 0) {
    t[0] = static_cast<std::uint8_t>(value);
    t[1] = static_cast<std::uint8_t>((t[1] & 0xf0) | (value >> 8));
  } else {
    t[1] = static_cast<std::uint8_t>((t[1] & 0x0f) | ((value & 0x0f) << 4));
    t[2] = static_cast<std::uint8_t>(value >> 4);
  }
}

template <class Kem>
class MlKemTest : public ::testing::Test {};
using Sets = ::testing::Types<MlKem768, MlKem1024>;
TYPED_TEST_SUITE(MlKemTest, Sets);

TYPED_TEST(MlKemTest, SizesFollowTheParameterSet) {
  using Kem = TypeParam;
  if constexpr (Kem::kRank == 3) {
    EXPECT_EQ(Kem::kEncapsKeySize, 1184u);
    EXPECT_EQ(Kem::kDecapsKeySize, 2400u);
    EXPECT_EQ(Kem::kCiphertextSize, 1088u);
  } else {
    EXPECT_EQ(Kem::kEncapsKeySize, 1568u);
    EXPECT_EQ(Kem::kDecapsKeySize, 3168u);
    EXPECT_EQ(Kem::kCiphertextSize, 1568u);
  }
}

TYPED_TEST(MlKemTest, RoundTripAndDeterminism) {
  using Kem = TypeParam;
  const Bytes seed = seq_bytes(64, 1);
  const Bytes m = seq_bytes(32, 99);
  auto kp = Kem::keygen_from_seed(seed);
  ASSERT_TRUE(kp) << kp.error().to_string();
  // d and z apart give the same pair; z is the tail of the decapsulation key.
  auto kp2 = Kem::keygen_from_seed(std::span(seed).first(32), std::span(seed).subspan(32));
  ASSERT_TRUE(kp2);
  EXPECT_EQ(kp->encaps_key, kp2->encaps_key);
  EXPECT_EQ(kp->decaps_key.bytes, kp2->decaps_key.bytes);
  EXPECT_TRUE(std::equal(seed.begin() + 32, seed.end(), kp->decaps_key.bytes.end() - 32));
  EXPECT_EQ(Kem::encaps_key_of(kp->decaps_key.span()).value(), kp->encaps_key);

  auto enc = Kem::encaps(kp->encaps_key, m);
  ASSERT_TRUE(enc) << enc.error().to_string();
  auto enc2 = Kem::encaps(kp->encaps_key, m);
  EXPECT_EQ(enc->ciphertext, enc2->ciphertext);
  auto ss = Kem::decaps(kp->decaps_key.span(), enc->ciphertext);
  ASSERT_TRUE(ss) << ss.error().to_string();
  EXPECT_EQ(ss->bytes, enc->shared_secret.bytes);

  // The random forms agree with themselves and differ from one call to the next.
  auto r1 = Kem::keygen();
  auto r2 = Kem::keygen();
  ASSERT_TRUE(r1 && r2);
  EXPECT_NE(r1->encaps_key, r2->encaps_key);
  auto re = Kem::encaps(r1->encaps_key);
  ASSERT_TRUE(re);
  EXPECT_EQ(Kem::decaps(r1->decaps_key.span(), re->ciphertext)->bytes, re->shared_secret.bytes);
  EXPECT_NE(Kem::encaps(r1->encaps_key)->ciphertext, re->ciphertext);
}

TYPED_TEST(MlKemTest, WrongLengthsAreRefusedWithTheirSizes) {
  using Kem = TypeParam;
  auto kp = Kem::keygen_from_seed(seq_bytes(64, 3)).value();
  const Bytes ek = to_bytes(kp.encaps_key);
  const Bytes dk = to_bytes(kp.decaps_key);
  const Bytes ct = to_bytes(Kem::encaps(ek, seq_bytes(32, 5))->ciphertext);
  auto shorter = [](Bytes b) { b.pop_back(); return b; };
  auto longer = [](Bytes b) { b.push_back(0); return b; };
  const std::string name(Kem::kName);
  const std::string eks = std::to_string(Kem::kEncapsKeySize), dks = std::to_string(Kem::kDecapsKeySize),
                    cts = std::to_string(Kem::kCiphertextSize);

  struct Case {
    base::Result<void> result;
    std::string message;
  };
  auto as_void = [](const auto& r) -> base::Result<void> {
    if (r) return {};
    return std::unexpected(r.error());
  };
  const Case cases[] = {
      {as_void(Kem::keygen_from_seed(seq_bytes(63, 0))), name + " seed (d || z) must be 64 bytes, not 63"},
      {as_void(Kem::keygen_from_seed(seq_bytes(65, 0))), name + " seed (d || z) must be 64 bytes, not 65"},
      {as_void(Kem::keygen_from_seed(seq_bytes(31, 0), seq_bytes(32, 0))), name + " seed d must be 32 bytes, not 31"},
      {as_void(Kem::keygen_from_seed(seq_bytes(32, 0), seq_bytes(0, 0))), name + " seed z must be 32 bytes, not 0"},
      {as_void(Kem::encaps(shorter(ek), seq_bytes(32, 0))),
       name + " encapsulation key must be " + eks + " bytes, not " + std::to_string(ek.size() - 1)},
      {as_void(Kem::encaps(longer(ek))),
       name + " encapsulation key must be " + eks + " bytes, not " + std::to_string(ek.size() + 1)},
      {as_void(Kem::encaps(ek, seq_bytes(33, 0))), name + " encapsulation message m must be 32 bytes, not 33"},
      {as_void(Kem::decaps(shorter(dk), ct)),
       name + " decapsulation key must be " + dks + " bytes, not " + std::to_string(dk.size() - 1)},
      {as_void(Kem::decaps(dk, longer(ct))),
       name + " ciphertext must be " + cts + " bytes, not " + std::to_string(ct.size() + 1)},
      {as_void(Kem::decaps(dk, Bytes{})), name + " ciphertext must be " + cts + " bytes, not 0"},
      {as_void(Kem::encaps_key_of(longer(dk))),
       name + " decapsulation key must be " + dks + " bytes, not " + std::to_string(dk.size() + 1)},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.message;
    EXPECT_EQ(c.result.error().kind, base::ErrorKind::invalid_input);
    EXPECT_EQ(c.result.error().message, c.message);
  }
}

TYPED_TEST(MlKemTest, EncapsKeyModulusCheck) {
  using Kem = TypeParam;
  auto kp = Kem::keygen_from_seed(seq_bytes(64, 11)).value();
  const std::size_t last = Kem::kRank * 256 - 1;
  struct Case {
    std::size_t index;
    unsigned value;
    bool ok;
  };
  // The boundary at q on the first, an odd and the last coefficient; rho (the last 32 bytes) is
  // free-form and never checked.
  const Case cases[] = {{0, 3328, true}, {0, 3329, false}, {1, 3329, false},
                        {last, 4095, false}, {last, 0, true}, {257, 3330, false}};
  for (const auto& c : cases) {
    auto ek = kp.encaps_key;
    set_coefficient(ek.data(), c.index, c.value);
    auto checked = Kem::check_encaps_key(ek);
    EXPECT_EQ(checked.has_value(), c.ok) << c.index << " = " << c.value;
    auto enc = Kem::encaps(ek, seq_bytes(32, 0));
    EXPECT_EQ(enc.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(enc.error().message, std::string(Kem::kName) + " encapsulation key has a coefficient of 3329 or more");
    }
  }
  auto ek = kp.encaps_key;
  for (std::size_t i = ek.size() - 32; i < ek.size(); ++i) ek[i] = 0xff;
  EXPECT_TRUE(Kem::check_encaps_key(ek));
}

TYPED_TEST(MlKemTest, DecapsKeyHashCheck) {
  using Kem = TypeParam;
  auto kp = Kem::keygen_from_seed(seq_bytes(64, 21)).value();
  auto enc = Kem::encaps(kp.encaps_key, seq_bytes(32, 8)).value();
  const std::size_t ek_at = 384 * Kem::kRank;
  const std::size_t hash_at = ek_at + Kem::kEncapsKeySize;
  // A change to the held encapsulation key or to its hash is caught; a change to the secret
  // vector or to z is not detectable and only changes the result.
  for (std::size_t at : {ek_at, hash_at - 1, hash_at, hash_at + 31}) {
    auto dk = kp.decaps_key;
    dk.bytes[at] ^= 0x10;
    auto r = Kem::decaps(dk.span(), enc.ciphertext);
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error().message,
              std::string(Kem::kName) + " decapsulation key does not hold the hash of its encapsulation key");
    EXPECT_FALSE(Kem::check_decaps_key(dk.span()));
  }
  EXPECT_TRUE(Kem::check_decaps_key(kp.decaps_key.span()));
  auto dk = kp.decaps_key;
  dk.bytes[0] ^= 0x01;
  auto r = Kem::decaps(dk.span(), enc.ciphertext);
  ASSERT_TRUE(r);
  EXPECT_NE(r->bytes, enc.shared_secret.bytes);
}

TYPED_TEST(MlKemTest, TamperedCiphertextGivesTheRejectionKey) {
  using Kem = TypeParam;
  auto kp = Kem::keygen_from_seed(seq_bytes(64, 31)).value();
  auto enc = Kem::encaps(kp.encaps_key, seq_bytes(32, 41)).value();
  const auto z = std::span(kp.decaps_key.bytes).last(32);
  const std::size_t n = Kem::kCiphertextSize;
  // First and last byte, the seam between the u and v parts, and a top bit.
  const std::size_t u_end = 32 * Kem::kDu * Kem::kRank;
  for (auto [at, flip] : {std::pair<std::size_t, int>{0, 1}, {n - 1, 0x80}, {u_end - 1, 0x80},
                          {u_end, 1}, {n / 2, 0x20}}) {
    auto ct = enc.ciphertext;
    ct[at] ^= static_cast<std::uint8_t>(flip);
    auto r = Kem::decaps(kp.decaps_key.span(), ct);
    ASSERT_TRUE(r) << at;
    EXPECT_EQ(to_bytes(r->bytes), shake256_32(z, ct)) << at;
  }
  // Arbitrary bytes of the right length are a ciphertext too, never an error.
  typename Kem::Ciphertext junk;
  junk.fill(0xff);
  auto r = Kem::decaps(kp.decaps_key.span(), junk);
  ASSERT_TRUE(r);
  EXPECT_EQ(to_bytes(r->bytes), shake256_32(z, junk));
}

// --- Agreement with @noble/post-quantum, an implementation nobody here wrote ---

template <class Kem>
void check_vector(const std::vector<Bytes>& f, int line) {
  const Bytes &seed = f[0], &m = f[1], &ek = f[2], &dk = f[3], &ct = f[4], &ss = f[5], &bad_ct = f[6],
              &bad_ss = f[7], &bad_ek = f[8];
  SCOPED_TRACE("seed " + base::to_hex(seed));  // enough to replay a mismatch
  auto kp = Kem::keygen_from_seed(seed);
  ASSERT_TRUE(kp) << line;
  EXPECT_EQ(to_bytes(kp->encaps_key), ek) << "keygen ek, line " << line;
  EXPECT_EQ(to_bytes(kp->decaps_key.bytes), dk) << "keygen dk, line " << line;
  auto enc = Kem::encaps(ek, m);
  ASSERT_TRUE(enc) << line;
  EXPECT_EQ(to_bytes(enc->ciphertext), ct) << "encaps ct, line " << line;
  EXPECT_EQ(to_bytes(enc->shared_secret.bytes), ss) << "encaps ss, line " << line;
  auto got = Kem::decaps(dk, ct);
  ASSERT_TRUE(got) << line;
  EXPECT_EQ(to_bytes(got->bytes), ss) << "decaps, line " << line;
  auto rejected = Kem::decaps(dk, bad_ct);
  ASSERT_TRUE(rejected) << line;
  EXPECT_EQ(to_bytes(rejected->bytes), bad_ss) << "implicit rejection, line " << line;
  EXPECT_FALSE(Kem::encaps(bad_ek, m)) << "out-of-range ek accepted, line " << line;
}

// The vectorised sampler keeps exactly the candidates the portable one keeps, in the same order,
// from any starting fill and any buffer length, rejection-heavy buffers included.
TEST(MlKemSampler, VectorisedFormAgreesWithThePortableOne) {
  if (!mlkem_detail::sample_ntt_vectorised()) GTEST_SKIP() << "no AVX2 here: sample_ntt is the portable form";
  std::mt19937_64 rng(46);
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> buf(rng() % 700);
    // Some buffers are mostly values at or above q, so few candidates are kept.
    const bool mostly_rejected = round % 4 == 0;
    // (both nibbles of 0xdd and 0xff are at least 0xd: every candidate made of them is at least q).
    for (auto& b : buf) b = static_cast<std::uint8_t>(mostly_rejected && rng() % 8 ? 0xdd | (rng() & 0x22) : rng());
    const unsigned filled = round % 3 == 0 ? 0 : static_cast<unsigned>(rng() % 257);
    mlkem_detail::Poly a{}, b{};
    for (unsigned i = 0; i < filled && i < 256; ++i) a.c[i] = b.c[i] = static_cast<std::int16_t>(i);
    const unsigned got = mlkem_detail::sample_ntt(a, filled, buf.data(), buf.size());
    const unsigned want = mlkem_detail::sample_ntt_portable(b, filled, buf.data(), buf.size());
    ASSERT_EQ(got, want) << "round " << round;
    for (unsigned i = 0; i < want; ++i) ASSERT_EQ(a.c[i], b.c[i]) << "round " << round << " coefficient " << i;
  }
}

// The vectorised transforms and products give the same bits as the portable ones, on any int16
// input the callers can pass: reduced values, the unreduced sums they feed in, and extremes.
TEST(MlKemPolyArithmetic, VectorisedFormsAgreeWithThePortableOnes) {
  if (!mlkem_detail::poly_arithmetic_vectorised()) GTEST_SKIP() << "no AVX2 here: the portable forms run";
  using mlkem_detail::kQ;
  std::mt19937_64 rng(4646);
  constexpr int kRounds = 4000;
  // Inputs bounded by each table row: canonical, centred small, a few q, and the int16 extremes
  // (which the transforms wrap alike, however meaningless the result).
  const int bounds[] = {kQ, kQ / 2, 4 * kQ, 32767};
  auto random_poly = [&](int bound, bool signed_values) {
    mlkem_detail::Poly p;
    for (auto& x : p.c) {
      const auto v = static_cast<int>(rng() % static_cast<unsigned>(bound + 1));
      x = static_cast<std::int16_t>(signed_values && rng() % 2 ? -v : v);
    }
    return p;
  };
  for (int round = 0; round < kRounds; ++round) {
    const int bound = bounds[round % 4];
    const bool signed_values = round % 8 >= 4 || bound == kQ / 2;
    mlkem_detail::Poly a = random_poly(bound, signed_values), b = a;
    mlkem_detail::ntt(a);
    mlkem_detail::ntt_portable(b);
    ASSERT_EQ(a.c, b.c) << "ntt, round " << round;

    a = random_poly(bound, signed_values);
    b = a;
    mlkem_detail::invntt_tomont(a);
    mlkem_detail::invntt_tomont_portable(b);
    ASSERT_EQ(a.c, b.c) << "invntt_tomont, round " << round;

    // Products of up to four pairs (K of ML-KEM-1024), of reduced transform-domain values.
    const unsigned n = 1 + static_cast<unsigned>(round % 4);
    mlkem_detail::Poly x[4], y[4];
    for (unsigned m = 0; m < n; ++m) {
      x[m] = random_poly(kQ / 2 + 1, true);
      y[m] = random_poly(round % 2 ? kQ - 1 : kQ / 2 + 1, round % 2 == 0);
    }
    mlkem_detail::basemul_acc(a, x, y, n);
    mlkem_detail::basemul_acc_portable(b, x, y, n);
    ASSERT_EQ(a.c, b.c) << "basemul_acc, round " << round << ", " << n << " pairs";
  }
}

TEST(MlKemNoble, AgreesByteForByteOverRandomSeeds) {
  const std::filesystem::path source = base::testing::source_folder();
  ASSERT_FALSE(source.empty()) << "the source tree is not known: set OLVA_SOURCE_DIR";
  const std::filesystem::path peers = source / "tests/peers";
  ASSERT_TRUE(std::filesystem::exists(peers / "node_modules/@noble/post-quantum"))
      << "@noble/post-quantum under tests/peers/node_modules" << testing::kInstalledBySetup;
  constexpr int kCases = 100;  // per parameter set
  const std::string cmd = "timeout 60 node '" + (peers / "crypto/mlkem-vectors.mjs").string() + "' " +
                          std::to_string(kCases);
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0) << "the vector script failed";

  std::istringstream lines(text);
  std::string line;
  int count[2] = {0, 0};
  for (int no = 1; std::getline(lines, line); ++no) {
    std::istringstream words(line);
    std::string set, w;
    words >> set;
    std::vector<Bytes> fields;
    while (words >> w) fields.push_back(testing::from_hex(w));
    ASSERT_EQ(fields.size(), 9u) << "line " << no;
    if (set == "768") {
      check_vector<MlKem768>(fields, no);
      ++count[0];
    } else {
      ASSERT_EQ(set, "1024");
      check_vector<MlKem1024>(fields, no);
      ++count[1];
    }
    if (HasFatalFailure() || HasNonfatalFailure()) break;  // one mismatch says enough
  }
  EXPECT_EQ(count[0], kCases);
  EXPECT_EQ(count[1], kCases);
}

}  // namespace
}  // namespace olva::crypto
