/*
 * Checks both encodings through their public functions, with fixed texts that must be accepted or
 * refused and with round trips from bytes to text and back. The refused texts each break a rule of
 * the decoders, such as canonical bits, case, separator or checksum.
 */
#include "crypto/encoding.h"

#include <gtest/gtest.h>

namespace olva::crypto {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, StrictDecoding) {
  struct Case {
    std::string_view text;
    bool padded;
    // nullopt means the text must be refused; an empty string means it must decode to no bytes.
    std::optional<std::string_view> decoded;
  } cases[] = {
      {"", true, ""},          {"", false, ""},          {"Zm9v", true, "foo"},   {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},    {"Zg", false, "f"},       {"Zm8", false, "fo"},    {"Zg", true, std::nullopt},
      {"Zg==", false, std::nullopt},                     {"Zh==", true, std::nullopt},  // non-zero unused bits
      {"Zm9=", true, std::nullopt},                      {"Zh", false, std::nullopt},
      {"Z", false, std::nullopt},                        {"Zm9v\n", true, std::nullopt},
      {"Zm-v", true, std::nullopt},                      {"Zm_v", false, std::nullopt},  // URL alphabet
      {"Zg=a", true, std::nullopt},                      {"Z===", true, std::nullopt},
      {"====", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text, c.padded);
    if (c.decoded) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, bytes(*c.decoded)) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
  EXPECT_EQ(base64_encode(bytes("fo"), true), "Zm8=");
  EXPECT_EQ(base64_encode(bytes("fo"), false), "Zm8");
  // 256 bytes are 85 groups of three and one byte over, so the round trip also passes through the
  // short tail.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(*base64_decode(base64_encode(all, false), false), all);
}

TEST(Bech32, ReferenceVectorsAndStrictness) {
  // Valid BIP-173 checksums.
  for (std::string_view ok : {"A12UEL5L", "a12uel5l", "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
                              "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w", "?1ezyfcl"}) {
    auto r = bech32_decode(ok);
    EXPECT_TRUE(r) << ok;
  }
  EXPECT_EQ(bech32_decode("A12UEL5L")->hrp, "a");
  // In turn: mixed case, a changed last character, an empty prefix, no separator, 'b' outside the
  // alphabet, too few checksum characters, a byte above 126, an empty prefix again, and a checksum
  // made over the upper-case prefix where the decoder uses the lower-case one.
  for (std::string_view bad : {"A12uEL5L", "a12uel5m", "1pzry9x0s0muk", "pzry9x0s0muk", "x1b4n0q5v", "li1dgmt3",
                               "de1lg7wt\xff", "10a06t8", "A1G7SGD8"}) {
    EXPECT_FALSE(bech32_decode(bad)) << bad;
  }
  // No length limit: age recipients are far longer than 90 characters.
  std::vector<std::uint8_t> data(1216);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
  auto text = bech32_encode("age1pq", data);
  ASSERT_TRUE(text);
  // 1216 bytes make 1946 characters; prefix, separator and checksum bring the text to 1959.
  EXPECT_GT(text->size(), 1900u);
  auto back = bech32_decode(*text);
  ASSERT_TRUE(back);
  // This prefix contains a '1' itself, so it comes back whole only if the text is split at the
  // last one.
  EXPECT_EQ(back->hrp, "age1pq");
  EXPECT_EQ(back->data, data);
  EXPECT_FALSE(bech32_encode("", data));
}

}  // namespace
}  // namespace olva::crypto
