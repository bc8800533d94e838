/*
 * Checks sealing and opening against each other, against altered or misdirected input, and against
 * a separate Node script. Each test builds its own pair of parties from fixed seeds, seals or
 * hand-frames a message, and compares the opened text or the exact error message. The message
 * shows which layer refused, and so the order in which the layers are checked.
 */
#include "crypto/notification.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "crypto/signature.h"
#include "crypto/test_support.h"

namespace olva::crypto {
namespace {

using testing::from_hex;
using testing::run;

// Seeds differ only in their first byte, so distinct fill values give distinct parties while each
// run uses the same keys.
Key32 seed_of(std::uint8_t fill) {
  Key32 s;
  s.span()[0] = fill;
  s.span()[31] = 0x42;
  return s;
}

// Members are initialised in declaration order: the seeds must stay above the key pairs made from
// them, and those above the public halves. The seeds are kept because the Node script takes them
// as hex.
struct Parties {
  Key32 sender_seed = seed_of(1), recipient_seed = seed_of(2);
  KeyringKeys sender = *derive_keyring_keys(sender_seed.span());
  KeyringKeys recipient = *derive_keyring_keys(recipient_seed.span());
  KeyringPublicKeys sender_pub = derive_keyring_public_keys(sender);
  KeyringPublicKeys recipient_pub = derive_keyring_public_keys(recipient);
};

TEST(SealedNotification, RoundTripAndRefusals) {
  Parties p;
  // The last three bytes are one non-ASCII character in UTF-8, so the round trip covers multi-byte
  // text too.
  const std::string text = "reminder: rotate the keys \xe2\x9c\x93";
  auto sealed = seal_notification(p.sender, p.recipient_pub, CryptoContext::Reminder, text);
  ASSERT_TRUE(sealed);
  // 64 signature bytes and 2 length bytes come first; the rest is the wrapped key and the
  // envelope, which grows byte for byte with the text.
  EXPECT_EQ(sealed->size(), 64 + 2 + 1676 + 42 + text.size());
  auto opened = open_sealed_notification(p.recipient, p.sender_pub, *sealed, CryptoContext::Reminder);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, text);

  // Opens as the recipient and returns the error text. If opening wrongly succeeds it returns an
  // empty string, so error() is not called on a value and the caller's comparison fails as well.
  auto error_of = [&](std::span<const std::uint8_t> bytes, CryptoContext purpose = CryptoContext::Reminder,
                      const KeyringPublicKeys* from = nullptr) {
    auto r = open_sealed_notification(p.recipient, from ? *from : p.sender_pub, bytes, purpose);
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().message();
  };
  const std::string bad_signature = "signature did not verify";
  // 63 bytes is one short of a signature, so the size check answers before any verification.
  EXPECT_EQ(error_of(std::span(*sealed).first(63)), "sealed notification too short");
  EXPECT_EQ(error_of(*sealed, CryptoContext::AgentMessage), bad_signature);
  EXPECT_EQ(error_of(*sealed, CryptoContext::Reminder, &p.recipient_pub), bad_signature);
  auto changed = *sealed;
  // The last byte belongs to the envelope, yet the signature error is expected, because
  // verification runs before the envelope is decoded.
  changed.back() ^= 1;
  EXPECT_EQ(error_of(changed), bad_signature);
  // Not for us: the signature holds but the key does not open.
  auto other = seal_notification(p.sender, p.sender_pub, CryptoContext::Reminder, text);
  EXPECT_EQ(error_of(*other), "could not decrypt: wrong key, wrong context, or the data was modified");
}

TEST(SealedNotification, FramingIsCheckedAfterTheSignature) {
  Parties p;
  // A correctly signed message whose length runs past its end, and one that is not UTF-8 text.
  std::vector<std::uint8_t> message = {0xff, 0xff, 1, 2, 3};
  // The length bytes claim 65535, but only three bytes follow them. Signing by hand gets this
  // frame past verification, so the length check is what refuses it.
  auto sig = sign_with_context(p.sender, CryptoContext::AgentMessage, message);
  std::vector<std::uint8_t> sealed(sig.begin(), sig.end());
  sealed.insert(sealed.end(), message.begin(), message.end());
  auto r = open_sealed_notification(p.recipient, p.sender_pub, sealed, CryptoContext::AgentMessage);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sealed notification too short");

  // 0xc3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it. Sealing does not check the
  // text, so the refusal comes on opening.
  auto binary = seal_notification(p.sender, p.recipient_pub, CryptoContext::AgentMessage, std::string("\xc3\x28", 2));
  auto opened = open_sealed_notification(p.recipient, p.sender_pub, *binary, CryptoContext::AgentMessage);
  ASSERT_FALSE(opened);
  // A framing error here means that the signature, key and envelope all opened and only the text
  // check failed.
  EXPECT_FALSE(opened.error().is_crypto);
}

TEST(SealedNotification, CrossesAnIndependentImplementation) {
  Parties p;
  const std::string script = "node " + testing::peer_script("keyring.mjs");
  const std::string text = "a message from the agent";
  auto ours = seal_notification(p.sender, p.recipient_pub, CryptoContext::AgentMessage, text);
  // The script gets the purpose as its label text, so this also pins the label that
  // CryptoContext::AgentMessage stands for.
  auto r = run(script + " notify-open " + base::to_hex(p.recipient_seed.span()) + " " + base::to_hex(p.sender_pub.to_bytes()) +
               " olva/v1/agent-message " + base::to_hex(*ours));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(base::trim_ascii_space(r.output), text);

  // The other direction: the script seals with the sender's seed and our code opens the result.
  r = run(script + " notify-seal " + base::to_hex(p.sender_seed.span()) + " " + base::to_hex(p.recipient_pub.to_bytes()) +
          " olva/v1/reminder '" + text + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  auto opened = open_sealed_notification(p.recipient, p.sender_pub, from_hex(base::trim_ascii_space(r.output)), CryptoContext::Reminder);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, text);
}

}  // namespace
}  // namespace olva::crypto
