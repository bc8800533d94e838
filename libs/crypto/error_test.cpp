/*
 * Pins the context labels by index, the displayed text of errors, and the byte form and failures
 * of an envelope. The three tests share no state. The envelope test takes one secret through
 * sealing, encoding, decoding and decrypting, then spoils one input at a time and checks which
 * error comes back.
 */
#include "crypto/error.h"

#include <gtest/gtest.h>

#include <set>

#include "crypto/envelope.h"
#include "crypto/test_support.h"

namespace olva::crypto {
namespace {

TEST(CryptoContext, LabelsByPosition) {
  struct Case {
    unsigned value;
    std::string_view label;
  } cases[] = {{0, "olva/v1/master-from-phrase"}, {3, "olva/v1/keyring-key"}, {6, "olva/v1/label"},
               {11, "olva/v1/key-log-entry"},     {16, "olva/v1/share-stream"}, {18, "olva/v1/reminder"}};
  for (const auto& c : cases) EXPECT_EQ(context_label(*context_from_index(c.value)), c.label);
  // The 8 characters of the prefix plus 5 for "label" make 13, and plus 8 for "reminder" make 16,
  // so no terminator is counted.
  EXPECT_EQ(context_label(CryptoContext::Label).size(), 13u);
  EXPECT_EQ(context_label(CryptoContext::Reminder).size(), 16u);
  // Valid indexes run from 0 to 18; 19 is the first that must give no context.
  EXPECT_FALSE(context_from_index(19));
  // All nineteen are distinct and share the prefix.
  std::set<std::string_view> seen;
  for (unsigned i = 0; i < kCryptoContextCount; ++i) {
    const auto label = context_label(*context_from_index(i));
    EXPECT_TRUE(label.starts_with("olva/v1/")) << label;
    seen.insert(label);
  }
  EXPECT_EQ(seen.size(), kCryptoContextCount);
}

TEST(CryptoError, DisplayedTexts) {
  struct Case {
    CryptoError error;
    std::string_view text;
  } cases[] = {
      {CryptoError::decrypt(), "could not decrypt: wrong key, wrong context, or the data was modified"},
      {CryptoError::malformed(detail_text::kNotAgeV1File), "unsupported or malformed envelope: not an age v1 file"},
      {CryptoError::random_source(), "the system random number generator failed"},
      {CryptoError::bad_signature(), "signature did not verify"},
      {CryptoError::key_derivation(detail_text::kHkdfExpand), "key derivation failed: hkdf expand"},
      {CryptoError::bad_phrase(), "not a valid recovery phrase"},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto_error_message(c.error), c.text);
  EXPECT_EQ(to_base_error(CryptoError::bad_phrase()).message, "not a valid recovery phrase");
}

TEST(Envelope, SealOpenAndByteForm) {
  Key32 key;
  key[0] = 1;
  const std::vector<std::uint8_t> secret(32, 0xab);
  auto sealed = seal_envelope(key.span(), CryptoContext::RecordKey, secret);
  ASSERT_TRUE(sealed);
  const auto bytes = encode_envelope(*sealed);
  // Version and algorithm take 2 bytes, the nonce 24, the secret 32 and the Poly1305 tag 16: 74 in
  // all.
  EXPECT_EQ(bytes.size(), 74u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 1);
  auto decoded = decode_envelope(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decrypt_envelope(*decoded, CryptoContext::RecordKey, key.span())->bytes(), secret);

  // Another context, another key, a changed byte: all the same failure.
  EXPECT_EQ(decrypt_envelope(*decoded, CryptoContext::RecordBlob, key.span()).error(), CryptoError::decrypt());
  Key32 other;
  EXPECT_EQ(decrypt_envelope(*decoded, CryptoContext::RecordKey, other.span()).error(), CryptoError::decrypt());
  auto changed = bytes;
  // The ciphertext starts at offset 26, so this flips a bit in its fifth byte. Decoding still
  // succeeds and the tag check has to catch it.
  changed[30] ^= 1;
  EXPECT_EQ(decrypt_envelope(*decode_envelope(changed), CryptoContext::RecordKey, key.span()).error(),
            CryptoError::decrypt());

  // Starting from a fresh copy leaves one header field wrong at a time. Both are reported as
  // malformed, unlike the failures above.
  auto v = *decoded;
  v.version = 2;
  EXPECT_EQ(decrypt_envelope(v, CryptoContext::RecordKey, key.span()).error(),
            CryptoError::malformed(detail_text::kUnknownEnvelopeVersion));
  v = *decoded;
  v.algorithm = 3;
  EXPECT_EQ(decrypt_envelope(v, CryptoContext::RecordKey, key.span()).error(),
            CryptoError::malformed(detail_text::kUnknownAlgorithm));

  // The shortest envelope is 2 + 24 + 16 = 42 bytes, with a tag and no encrypted data, so 41 must
  // be refused.
  EXPECT_EQ(decode_envelope(std::vector<std::uint8_t>(41)).error(), CryptoError::malformed(detail_text::kEnvelopeTooShort));
  auto empty_plain = decode_envelope(std::vector<std::uint8_t>(42));
  ASSERT_TRUE(empty_plain);
  EXPECT_EQ(empty_plain->ciphertext.size(), 16u);
  // Decoding accepted version 0 and algorithm 0 and kept them, so encoding gives the same bytes
  // back; rejecting unknown values is left to decrypt_envelope.
  EXPECT_EQ(encode_envelope(*empty_plain), std::vector<std::uint8_t>(42));
}

}  // namespace
}  // namespace olva::crypto
