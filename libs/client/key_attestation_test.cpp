/*
 * Checks that an attestation signature is repeatable, equals one made by hand from the same
 * message and context, verifies under that context but not another, and changes with the subject.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "client/key_attestation.h"
#include "crypto/keyring.h"
#include "crypto/purpose.h"
#include "crypto/signature.h"

namespace olva::client {
namespace {

TEST(KeyAttestation, SignsUnderTheKeyLogLabelOnly) {
  const std::array<std::uint8_t, 32> seed{};
  auto keys = crypto::derive_keyring_keys(seed);
  ASSERT_TRUE(keys);
  std::vector<std::uint8_t> pub(1632, 7);
  auto sig = sign_key_attestation(*keys, "acct_1", pub);
  // Ed25519 is deterministic, so equal input gives equal bytes; the byte comparison with the
  // handmade signature below relies on this too.
  EXPECT_EQ(sig, sign_key_attestation(*keys, "acct_1", pub));
  const auto message = crypto::key_attestation_message("acct_1", pub);
  // The very bytes of a signature made by hand over the same message (as key rotation once did).
  EXPECT_EQ(sig, crypto::sign_with_context(*keys, crypto::CryptoContext::KeyLogEntry, message));
  auto public_keys = crypto::derive_keyring_public_keys(*keys);
  EXPECT_TRUE(crypto::verify_with_context(public_keys, crypto::CryptoContext::KeyLogEntry, message, sig));
  EXPECT_FALSE(crypto::verify_with_context(public_keys, crypto::CryptoContext::ShareGrant, message, sig));
  EXPECT_NE(sig, sign_key_attestation(*keys, "", pub));
}

}  // namespace
}  // namespace olva::client
