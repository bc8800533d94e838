/*
 * Checks keyring seed wrapping from both ends: a known seed is wrapped for a generated recipient,
 * then opened with that recipient's private keys and compared byte for byte. Lookups that must
 * fail are tried as well.
 */
#include "client/sealing.h"

#include <gtest/gtest.h>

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
  // Both results carry the same seed, so equal bytes would mean the ephemeral key had been reused.
  EXPECT_NE(*a, *b);
  for (const auto* bytes : {&*a, &*b}) {
    auto parsed = crypto::parse_wrapped_key(*bytes).value();
    auto opened = crypto::open_envelope(recipient, crypto::CryptoContext::KeyringKey, parsed);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::equal(opened->span().begin(), opened->span().end(), seed_bytes.begin()));
  }
  // Differs from the stored id just in the case of its first letter, which must count as not held.
  auto other_case = wrap_key_to_keyring_id(held, KeyringId{"vault-1"}, recipient_public);
  ASSERT_FALSE(other_case);
  EXPECT_EQ(other_case.error().describe(), "locked: run `olva account unlock`");
  EXPECT_FALSE(wrap_key_to_keyring_id({}, KeyringId{"Vault-1"}, recipient_public));
}

}  // namespace
}  // namespace olva::client
