/*
 * Pins the derived keys and the attestation layout, checking the former against a separate script
 * run through node, which must therefore be available.
 */
#include "crypto/purpose.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "crypto/primitives.h"
#include "crypto/test_support.h"

namespace olva::crypto {
namespace {

TEST(PurposeKey, SeparatedByContextAndMatchingHkdf) {
  Key32 key;
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  const auto info = as_bytes("share-1\nhost\nguest");
  auto a = derive_purpose_key(key.span(), CryptoContext::ShareStream, info);
  // Same key and info, so only the context can make a and b differ.
  auto b = derive_purpose_key(key.span(), CryptoContext::ShareKey, info);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(*a == *b);
  EXPECT_TRUE(derive_purpose_key(key.span(), CryptoContext::Label, {}));

  auto stream = derive_share_stream_key(key.span(), "share-1", "host", "guest");
  // Proves that the three names are joined with newlines in this order, matching the info text
  // above.
  EXPECT_TRUE(*stream == *a);
  auto r = testing::run("node " + testing::peer_script("keyring.mjs") + " purpose " + base::to_hex(key.span()) +
                        " olva/v1/share-stream " + base::to_hex(info));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(base::trim_ascii_space(r.output), base::to_hex(a->span()));
}

TEST(KeyAttestation, Layout) {
  const std::vector<std::uint8_t> pub(1632, 7);
  const auto msg = key_attestation_message("acct_0123456789abcdefghijkl", pub);
  // Each 4 is a length prefix; 23 is the label, 27 the account id and 1632 the key set.
  EXPECT_EQ(msg.size(), 4 + 23 + 4 + 27 + 4 + 1632u);
  const std::vector<std::uint8_t> head = {0, 0, 0, 23, 'o', 'l', 'v', 'a', '/'};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), msg.begin()));
  // The second field starts at 4 + 23 = 27, and its big-endian length ends three bytes later.
  EXPECT_EQ(msg[27 + 3], 27);
  const auto empty = key_attestation_message("", pub);
  EXPECT_EQ(empty.size(), 4 + 23 + 4 + 4 + 1632u);
  EXPECT_EQ(std::vector(empty.begin() + 27, empty.begin() + 31), std::vector<std::uint8_t>(4, 0));
  // 0x0660 is 1632; an empty id still keeps its four zero length bytes in front.
  EXPECT_EQ(std::vector(empty.begin() + 31, empty.begin() + 35), (std::vector<std::uint8_t>{0, 0, 0x06, 0x60}));
}

}  // namespace
}  // namespace olva::crypto
