#include "client/sealing.h"

#include <gtest/gtest.h>

#include "client/test_support/service_peer.h"
#include "crypto/encoding.h"

namespace olva::client {
namespace {

crypto::KeyringKeys keys() { return crypto::generate_keyring_keys().value(); }

TEST(Sealing, HeldSeedIsWrappedFreshlyForTheRecipient) {
  auto recipient = keys();
  auto recipient_public = crypto::derive_keyring_public_keys(recipient);
  std::array<std::uint8_t, 32> seed_bytes;
  seed_bytes.fill(7);
  HeldKeyringSeeds held;
  held.emplace(KeyringId{"Vault-1"}, crypto::Key32(std::span<const std::uint8_t, 32>(seed_bytes)));

  auto a = wrap_key_to_keyring_id(held, KeyringId{"Vault-1"}, recipient_public);
  auto b = wrap_key_to_keyring_id(held, KeyringId{"Vault-1"}, recipient_public);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto* bytes : {&*a, &*b}) {
    auto parsed = crypto::parse_wrapped_key(*bytes).value();
    auto opened = crypto::open_envelope(recipient, crypto::CryptoContext::KeyringKey, parsed);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::equal(opened->span().begin(), opened->span().end(), seed_bytes.begin()));
  }
  auto other_case = wrap_key_to_keyring_id(held, KeyringId{"vault-1"}, recipient_public);
  ASSERT_FALSE(other_case);
  EXPECT_EQ(other_case.error().describe(), "locked: run `olva account unlock`");
  EXPECT_FALSE(wrap_key_to_keyring_id({}, KeyringId{"Vault-1"}, recipient_public));
}

TEST(Sealing, ReminderIsSealedForTheRecipientAndSignedByTheSender) {
  test::ServicePeer peer;
  ApiClient client = new_api_client(peer.base());
  client.token = "tok";
  auto sender = keys();
  auto recipient = keys();
  auto sent = send_reminder(client, "org-1", "acct-2", "standup", "buy milk", std::nullopt, sender,
                            crypto::derive_keyring_public_keys(recipient));
  ASSERT_TRUE(sent) << sent.error().describe();

  auto body = base::json::parse(peer.requests().back().find("body")->as_string()).value();
  EXPECT_TRUE(body.find("email")->is_null());
  auto sealed = crypto::base64_decode(body.find("sealed")->as_string(), true);
  ASSERT_TRUE(sealed);
  auto opened = open_reminder(recipient, crypto::derive_keyring_public_keys(sender), *sealed);
  ASSERT_TRUE(opened) << opened.error().describe();
  EXPECT_EQ(*opened, "buy milk");
  auto forged = open_reminder(recipient, crypto::derive_keyring_public_keys(keys()), *sealed);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().kind, ClientErrorKind::Crypto);
}

}  // namespace
}  // namespace olva::client
