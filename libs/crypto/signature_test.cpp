/*
 * Checks keyring fingerprints and context-bound signatures against the library's own verifier and
 * against two outside programs, a Node script and the openssl command. Keys come from fixed seeds
 * rather than random ones. A signature covers a context label, a zero byte and the message, so the
 * tests vary context, message, key or signature and expect the same bad_signature error. Peers
 * receive their input as hex arguments or as files in a temporary folder.
 */
#include "crypto/signature.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "crypto/encoding.h"
#include "crypto/test_support.h"

namespace olva::crypto {
namespace {

using testing::run;
using testing::TempDir;
using testing::write_file;

// Different fills give different seeds, because each seed byte is the fill XORed with a fixed
// pattern. With fill 1 the seed starts 1, 2, 7 (1^0, 1^3, 1^6).
KeyringKeys keys_of(std::uint8_t fill) {
  Key32 s;
  for (std::size_t i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(fill ^ (i * 3));
  return *derive_keyring_keys(s.span());
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A failing peer is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value; the caller still gets the output. Trimming removes the final newline so that results
// compare exactly.
std::string node(const std::string& args) {
  auto r = run("node " + testing::peer_script("keyring.mjs") + " " + args);
  EXPECT_EQ(r.status, 0) << r.output;
  return std::string(base::trim_ascii_space(r.output));
}

TEST(Fingerprint, ShapeAndSensitivity) {
  const auto pub = derive_keyring_public_keys(keys_of(1));
  const auto fp = keyring_fingerprint(pub);
  // Eight groups of four hex digits with seven spaces between them: 32 + 7 = 39. The spaces
  // therefore sit at indexes 4, 9 and so on up to 34.
  ASSERT_EQ(fp.size(), 39u);
  for (std::size_t i = 0; i < fp.size(); ++i) {
    if (i % 5 == 4)
      EXPECT_EQ(fp[i], ' ') << i;
    else
      EXPECT_TRUE((fp[i] >= '0' && fp[i] <= '9') || (fp[i] >= 'a' && fp[i] <= 'f')) << i;
  }
  EXPECT_EQ(node("fingerprint " + base::to_hex(pub.to_bytes())), fp);
  // A change anywhere in the 1632 bytes changes it: first, middle and last byte.
  for (std::size_t at : {0u, 40u, 1631u}) {
    // The three offsets fall into the three different keys: 0 in the X25519 key, 40 in the Ed25519
    // key (32 to 63) and 1631 in the ML-KEM key (64 to 1631).
    auto form = pub.to_bytes();
    form[at] ^= 1;
    KeyringPublicKeys changed;
    std::copy_n(form.begin(), 32, changed.x25519.begin());
    std::copy_n(form.begin() + 32, 32, changed.ed25519.begin());
    std::copy_n(form.begin() + 64, 1568, changed.mlkem_encaps_key.begin());
    EXPECT_NE(keyring_fingerprint(changed), fp) << at;
  }
}

TEST(ContextSignature, BoundToContextMessageAndKey) {
  const auto keys = keys_of(2);
  const auto pub = derive_keyring_public_keys(keys);
  const auto msg = bytes("attested bytes");
  const auto sig = sign_with_context(keys, CryptoContext::KeyLogEntry, msg);
  EXPECT_TRUE(verify_with_context(pub, CryptoContext::KeyLogEntry, msg, sig));
  // 21 label bytes, the zero byte and the 14 message bytes, 36 in all.
  EXPECT_EQ(signed_message(CryptoContext::KeyLogEntry, msg).size(), 21 + 1 + msg.size());

  const auto bad = CryptoError::bad_signature();
  // One input differs per check: the context, the case of the last letter, then the key.
  EXPECT_EQ(verify_with_context(pub, CryptoContext::SshCertificate, msg, sig).error(), bad);
  EXPECT_EQ(verify_with_context(pub, CryptoContext::KeyLogEntry, bytes("attested byteS"), sig).error(), bad);
  EXPECT_EQ(verify_with_context(derive_keyring_public_keys(keys_of(3)), CryptoContext::KeyLogEntry, msg, sig).error(), bad);
  auto flipped = sig;
  flipped[10] ^= 4;
  EXPECT_EQ(verify_with_context(pub, CryptoContext::KeyLogEntry, msg, flipped).error(), bad);
  // An Ed25519 key of 2 followed by 31 zero bytes must end in the ordinary bad_signature error,
  // not in one of its own.
  auto no_point = pub;
  no_point.ed25519.fill(0);
  no_point.ed25519[0] = 2;
  EXPECT_EQ(verify_with_context(no_point, CryptoContext::KeyLogEntry, msg, sig).error(), bad);

  // An empty message still covers the label and the zero byte.
  const auto empty_sig = sign_with_context(keys, CryptoContext::SessionChallenge, {});
  EXPECT_TRUE(verify_with_context(pub, CryptoContext::SessionChallenge, {}, empty_sig));
  EXPECT_EQ(verify_with_context(pub, CryptoContext::ShareGrant, {}, empty_sig).error(), bad);
  // A message of one zero byte must not pass for the empty one: it signs label, 0, 0 instead of
  // label, 0.
  const std::vector<std::uint8_t> zero(1, 0);
  EXPECT_EQ(verify_with_context(pub, CryptoContext::SessionChallenge, zero, empty_sig).error(), bad);
}

TEST(ContextSignature, AgreesWithAnIndependentImplementation) {
  Key32 seed;
  seed[5] = 9;
  const auto keys = *derive_keyring_keys(seed.span());
  const auto pub_hex = base::to_hex(derive_keyring_public_keys(keys).to_bytes());
  const auto msg = bytes("challenge");
  const auto sig = sign_with_context(keys, CryptoContext::SessionChallenge, msg);
  EXPECT_EQ(node("verify " + pub_hex + " olva/v1/session-challenge " + base::to_hex(msg) + " " + base::to_hex(sig)), "ok");
  // The other direction: the peer gets the seed, not derived keys, so its signature verifies only
  // if both sides reach the same Ed25519 key from it.
  const auto theirs = testing::from_hex(node("sign " + base::to_hex(seed.span()) + " olva/v1/session-challenge " + base::to_hex(msg)));
  // Must stop the test here, because the 64-byte span below would read past a shorter result.
  ASSERT_EQ(theirs.size(), 64u);
  EXPECT_TRUE(verify_with_context(derive_keyring_public_keys(keys), CryptoContext::SessionChallenge, msg,
                                  std::span<const std::uint8_t, 64>(theirs.data(), 64)));
}

TEST(ContextSignature, VerifiedByOpenssl) {
  ASSERT_TRUE(testing::have_program("openssl")) << "openssl" << testing::kInstalledBySetup;
  TempDir dir;
  const auto keys = keys_of(4);
  const auto msg = bytes("a key history entry");
  const auto sig = sign_with_context(keys, CryptoContext::KeyLogEntry, msg);
  // SubjectPublicKeyInfo of an Ed25519 key: a fixed 12-byte DER prefix, then the 32 key bytes.
  std::vector<std::uint8_t> der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  der.insert(der.end(), keys.ed25519.public_key.begin(), keys.ed25519.public_key.end());
  write_file(dir.file("pub.pem"), "-----BEGIN PUBLIC KEY-----\n" + base64_encode(der, true) + "\n-----END PUBLIC KEY-----\n");
  // openssl knows nothing of contexts, so it is handed the full labelled bytes that were signed.
  write_file(dir.file("msg"), signed_message(CryptoContext::KeyLogEntry, msg));
  write_file(dir.file("sig"), std::vector<std::uint8_t>(sig.begin(), sig.end()));
  const std::string verify = "openssl pkeyutl -verify -pubin -inkey " + dir.file("pub.pem") + " -rawin -in " +
                             dir.file("msg") + " -sigfile " + dir.file("sig");
  auto r = run(verify);
  EXPECT_EQ(r.status, 0) << r.output;
  // The same signature over the message without its label is refused.
  write_file(dir.file("msg"), msg);
  // The command names files, not contents, so the same string now checks the overwritten message.
  EXPECT_NE(run(verify).status, 0);
}

}  // namespace
}  // namespace olva::crypto
