/*
 * Checks how key sets are derived from fixed seeds, turned into their public form, and used to
 * wrap and open 32-byte keys. The wrapping tests follow one path, or part of it: derive a key set,
 * take its public half, wrap, encode, parse, then open with the secret half. Refusals are compared
 * by exact error value, so a change in which check answers first can break a test. Two tests also
 * run a Node script as a second implementation and need node to be installed.
 */
#include "crypto/keyring.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "crypto/primitives.h"
#include "crypto/test_support.h"

namespace olva::crypto {
namespace {

using testing::from_hex;
using testing::peer_script;
using testing::run;

Key32 seed_of(std::uint8_t fill) {
  Key32 s;
  for (std::size_t i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(fill + i);
  return s;
}

KeyringKeys keys_of(std::uint8_t fill) { return *derive_keyring_keys(seed_of(fill).span()); }

// Returns the peer's output without the surrounding white space, since a trailing newline would
// break the hex comparisons. A bad exit status is recorded with EXPECT because ASSERT macros
// cannot be used in a function that returns a value.
std::string node(const std::string& args) {
  auto r = run("node " + peer_script("keyring.mjs") + " " + args);
  EXPECT_EQ(r.status, 0) << r.output;
  return std::string(base::trim_ascii_space(r.output));
}

TEST(Keyring, SameSeedSameKeysAndPublicForm) {
  const auto a = derive_keyring_public_keys(keys_of(1));
  const auto b = derive_keyring_public_keys(keys_of(1));
  EXPECT_EQ(a.to_bytes(), b.to_bytes());
  EXPECT_EQ(a.to_bytes().size(), 1632u);
  EXPECT_NE(a.to_bytes(), derive_keyring_public_keys(keys_of(2)).to_bytes());
  auto parsed = identity_public_from_bytes(a.to_bytes());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, a);
}

TEST(Keyring, PublicFormMatchesAnIndependentDerivation) {
  const Key32 seed = seed_of(9);
  const auto ours = derive_keyring_public_keys(*derive_keyring_keys(seed.span())).to_bytes();
  EXPECT_EQ(node("public " + base::to_hex(seed.span())), base::to_hex(ours));
}

TEST(Keyring, LengthAndKeyChecks) {
  const std::vector<std::uint8_t> s31(31, 1), s33(33, 1);
  EXPECT_EQ(identity_secret_from_bytes(s31).error(), CryptoError::malformed(detail_text::kIdentitySecretLength));
  EXPECT_EQ(identity_secret_from_bytes(s33).error(), CryptoError::malformed(detail_text::kIdentitySecretLength));

  auto good = derive_keyring_public_keys(keys_of(3)).to_bytes();
  std::vector<std::uint8_t> short_form(good.begin(), good.end() - 1);
  EXPECT_EQ(identity_public_from_bytes(short_form).error(), CryptoError::malformed(detail_text::kIdentityPublicLength));

  auto bad_kem = good;  // first 12-bit coefficient of the ML-KEM key = 0xfff >= 3329
  // Byte 64 is where the ML-KEM key starts, after two 32-byte keys. A coefficient takes its low 8
  // bits from the first byte and its high 4 from the low half of the second, so the OR leaves the
  // next coefficient as it was.
  bad_kem[64] = 0xff;
  bad_kem[65] |= 0x0f;
  EXPECT_EQ(identity_public_from_bytes(bad_kem).error(), CryptoError::malformed(detail_text::kInvalidMlKemPublicKey));

  auto bad_ed = good;  // y = 2 has no x on the curve
  std::fill(bad_ed.begin() + 32, bad_ed.begin() + 64, 0);
  bad_ed[32] = 2;
  EXPECT_EQ(identity_public_from_bytes(bad_ed).error(), CryptoError::bad_signature());
}

TEST(Keyring, WrapOpenAndContextSeparation) {
  const auto keys = keys_of(4);
  const auto pub = derive_keyring_public_keys(keys);
  const Key32 secret = seed_of(100);
  auto wrapped = wrap_key_to_keyring(pub, CryptoContext::KeyringKey, secret.span());
  ASSERT_TRUE(wrapped);
  const auto bytes = encode_wrapped_key(*wrapped);
  // 1602 bytes come before the envelope, and the envelope of a 32-byte key takes the other 74.
  EXPECT_EQ(bytes.size(), 1676u);
  auto parsed = parse_wrapped_key(bytes);
  ASSERT_TRUE(parsed);
  auto opened = open_envelope(keys, CryptoContext::KeyringKey, *parsed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened == secret);

  EXPECT_EQ(open_envelope(keys, CryptoContext::RecordKey, *parsed).error(), CryptoError::decrypt());
  // ML-KEM reports no error for the wrong key but yields a different secret, so the mismatch shows
  // up only when the envelope is opened.
  EXPECT_EQ(open_envelope(keys_of(5), CryptoContext::KeyringKey, *parsed).error(), CryptoError::decrypt());

  // Two wraps of one key share nothing but the version and algorithm bytes.
  const auto again = encode_wrapped_key(*wrap_key_to_keyring(pub, CryptoContext::KeyringKey, secret.span()));
  EXPECT_EQ(again[0], 1);
  EXPECT_EQ(again[1], 3);
  // Bytes 2 to 33 are the ephemeral key, 34 to 1601 the ML-KEM ciphertext and the rest the
  // envelope; fresh randomness in each wrap must change all three.
  EXPECT_NE(std::vector(again.begin() + 2, again.begin() + 34), std::vector(bytes.begin() + 2, bytes.begin() + 34));
  EXPECT_NE(std::vector(again.begin() + 34, again.begin() + 1602), std::vector(bytes.begin() + 34, bytes.begin() + 1602));
  EXPECT_NE(std::vector(again.begin() + 1602, again.end()), std::vector(bytes.begin() + 1602, bytes.end()));
}

TEST(Keyring, TamperedWrappedKeysFail) {
  const auto keys = keys_of(6);
  const Key32 secret = seed_of(50);
  const auto bytes =
      encode_wrapped_key(*wrap_key_to_keyring(derive_keyring_public_keys(keys), CryptoContext::ShareKey, secret.span()));
  struct Case {
    std::size_t offset;
    const char* what;
  } cases[] = {{2, "ephemeral key"}, {40, "ml-kem ciphertext"}, {1601, "last ciphertext byte"},
               {1605, "envelope nonce"}, {1640, "envelope ciphertext"}, {1675, "tag"}};
  for (const auto& c : cases) {
    auto changed = bytes;
    // One flipped bit leaves the lengths and the two header bytes intact, so parsing must succeed
    // and opening must give the same decrypt error wherever the change sits.
    changed[c.offset] ^= 0x01;
    auto parsed = parse_wrapped_key(changed);
    ASSERT_TRUE(parsed) << c.what;
    auto r = open_envelope(keys, CryptoContext::ShareKey, *parsed);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), CryptoError::decrypt()) << c.what;
  }
  auto v2 = bytes;
  // The parser lets an unknown version through, and opening is what refuses it.
  v2[0] = 2;
  EXPECT_EQ(open_envelope(keys, CryptoContext::ShareKey, *parse_wrapped_key(v2)).error(),
            CryptoError::malformed(detail_text::kUnknownEnvelopeVersion));
  auto env_alg = bytes;
  env_alg[1603] = 2;
  EXPECT_EQ(open_envelope(keys, CryptoContext::ShareKey, *parse_wrapped_key(env_alg)).error(),
            CryptoError::malformed(detail_text::kUnknownAlgorithm));
  // An envelope that opens but holds something other than 32 bytes.
  auto parsed = *parse_wrapped_key(bytes);
  // The ciphertext is shortened to 1567 bytes in the struct, because parsing would take the
  // missing byte from the envelope; opening must check the length for itself.
  WrappedKey longer = parsed;
  longer.mlkem_ciphertext.pop_back();
  EXPECT_EQ(open_envelope(keys, CryptoContext::ShareKey, longer).error(),
            CryptoError::malformed(detail_text::kMlKemCiphertextLength));
}

TEST(Keyring, ParseWrappedKeyBoundaries) {
  std::vector<std::uint8_t> b(1700, 0);
  b[0] = 1;
  b[1] = 3;
  // The sizes sit on either side of each boundary: 34 holds the two header bytes and the ephemeral
  // key, and 1602 adds the 1568-byte ciphertext. At 34 bytes an unknown algorithm is reported
  // ahead of the missing ciphertext.
  struct Case {
    std::size_t size;
    std::uint8_t algorithm;
    std::string_view detail;  // empty: parses
  } cases[] = {{0, 3, detail_text::kWrappedKeyTooShort},       {33, 3, detail_text::kWrappedKeyTooShort},
               {34, 2, detail_text::kUnknownAlgorithm},       {34, 3, detail_text::kMissingMlKemCiphertext},
               {1601, 3, detail_text::kMissingMlKemCiphertext}, {1602, 3, {}},
               {1700, 3, {}}};
  for (const auto& c : cases) {
    auto bytes = std::vector(b.begin(), b.begin() + c.size);
    if (c.size > 1) bytes[1] = c.algorithm;
    auto r = parse_wrapped_key(bytes);
    if (c.detail.empty()) {
      ASSERT_TRUE(r) << c.size;
      EXPECT_EQ(r->sealed_envelope.size(), c.size - 1602);
      EXPECT_EQ(encode_wrapped_key(*r), bytes);
    } else {
      ASSERT_FALSE(r) << c.size;
      EXPECT_EQ(r.error(), CryptoError::malformed(c.detail)) << c.size;
    }
  }
  // 1602 bytes parse with an empty envelope, which opening refuses.
  auto keys = keys_of(7);
  std::vector<std::uint8_t> bare(1602, 0);
  bare[0] = 1;
  bare[1] = 3;
  // A zero key is itself refused with bad_signature(), which could hide the envelope check. The
  // all-zero ciphertext is no obstacle, since ML-KEM answers it with a rejection secret.
  bare[2] = 9;  // an ephemeral key that is not of low order
  EXPECT_EQ(open_envelope(keys, CryptoContext::KeyringKey, *parse_wrapped_key(bare)).error(),
            CryptoError::malformed(detail_text::kEnvelopeTooShort));
}

TEST(Keyring, AllZeroX25519IsRefused) {
  auto pub = derive_keyring_public_keys(keys_of(8));
  // X25519 with a zero public key gives an all-zero shared secret whatever the other side's scalar
  // is, so wrapping must stop rather than go on with a known value.
  pub.x25519.fill(0);
  const Key32 secret = seed_of(1);
  EXPECT_EQ(wrap_key_to_keyring(pub, CryptoContext::KeyringKey, secret.span()).error(), CryptoError::bad_signature());
  // A wrapped key whose ephemeral key is of low order (zero) gives the same refusal when opened.
  auto keys = keys_of(8);
  auto w = *wrap_key_to_keyring(derive_keyring_public_keys(keys), CryptoContext::KeyringKey, secret.span());
  w.ephemeral_public.fill(0);
  EXPECT_EQ(open_envelope(keys, CryptoContext::KeyringKey, w).error(), CryptoError::bad_signature());
}

TEST(Keyring, WrappedKeysCrossAnIndependentImplementation) {
  const Key32 seed = seed_of(20);
  const auto keys = *derive_keyring_keys(seed.span());
  const auto pub_hex = base::to_hex(derive_keyring_public_keys(keys).to_bytes());
  const Key32 secret = seed_of(77);
  // Ours, opened there.
  auto ours = encode_wrapped_key(*wrap_key_to_keyring(derive_keyring_public_keys(keys), CryptoContext::MasterToDevice,
                                                      secret.span()));
  // The peer derives the key set from the seed by itself, and the context crosses as its text
  // form, so both sides must agree on that string.
  EXPECT_EQ(node("open " + base::to_hex(seed.span()) + " olva/v1/master-to-device " + base::to_hex(ours)), base::to_hex(secret.span()));
  // Theirs, opened here.
  auto theirs = from_hex(node("wrap " + pub_hex + " olva/v1/master-to-device " + base::to_hex(secret.span())));
  auto parsed = parse_wrapped_key(theirs);
  ASSERT_TRUE(parsed);
  auto opened = open_envelope(keys, CryptoContext::MasterToDevice, *parsed);
  ASSERT_TRUE(opened) << crypto_error_message(opened.error());
  EXPECT_TRUE(*opened == secret);
}

}  // namespace
}  // namespace olva::crypto
