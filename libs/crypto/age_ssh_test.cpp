/*
 * Checks the conversion of "ssh-ed25519" public key lines to age X25519 recipients. One test takes
 * a freshly generated key and compares the result with two independent conversions, libsodium's
 * and a Node script's. The other feeds hand-built lines from ssh_line and expects an exact refusal
 * for each.
 */
#include <sodium.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "crypto/age_keys.h"
#include "crypto/encoding.h"
#include "crypto/primitives.h"
#include "crypto/test_support.h"

namespace olva::crypto {
namespace {

using Kind = SshRecipientRefusal::Kind;
using testing::run;

// An "ssh-ed25519" line whose blob names `blob_type` and carries `key` and then `extra`.
std::string ssh_line(std::span<const std::uint8_t> key, std::string blob_type = "ssh-ed25519",
                     std::vector<std::uint8_t> extra = {}) {
  // An SSH blob is a run of strings, each led by a four-byte big-endian length. The code fills
  // just the lowest byte, so the type and the key must stay under 256 bytes.
  std::vector<std::uint8_t> blob = {0, 0, 0, static_cast<std::uint8_t>(blob_type.size())};
  blob.insert(blob.end(), blob_type.begin(), blob_type.end());
  blob.insert(blob.end(), {0, 0, 0, static_cast<std::uint8_t>(key.size())});
  blob.insert(blob.end(), key.begin(), key.end());
  blob.insert(blob.end(), extra.begin(), extra.end());
  return "ssh-ed25519 " + base64_encode(blob, true);
}

TEST(AgeSshRecipient, MatchesLibsodiumAndNobleForRealHostKeys) {
  ASSERT_TRUE(testing::have_program("ssh-keygen")) << "ssh-keygen" << testing::kInstalledBySetup;
  testing::TempDir dir;
  ASSERT_EQ(run("ssh-keygen -q -t ed25519 -N \"\" -C host@example -f " + dir.file("key")).status, 0);
  const std::string line(base::trim_ascii_space(run("cat " + dir.file("key.pub")).output));
  auto recipient = encode_age_recipient(line);
  ASSERT_TRUE(recipient);
  EXPECT_TRUE(recipient->starts_with("age1"));
  // "age" and the separator "1", then 52 characters for 256 bits at five bits each, then a
  // 6-character checksum: 4 + 52 + 6 = 62.
  EXPECT_EQ(recipient->size(), 62u);

  const auto blob = *base64_decode(base::split_unicode_space(line)[1], true);
  // The key is the last field of the blob, so its 32 bytes are taken from the end.
  const std::vector<std::uint8_t> ed(blob.end() - 32, blob.end());
  std::array<std::uint8_t, 32> curve{};
  // sodium_init returns 1 when the library was already set up, which is fine here too; -1 is the
  // failure.
  ASSERT_EQ(sodium_init() >= 0, true);
  ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(curve.data(), ed.data()), 0);
  EXPECT_EQ(*recipient, age_x25519_recipient_text({curve}));
  auto r = run("node " + testing::peer_script("keyring.mjs") + " montgomery " + base::to_hex(ed));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(base::trim_ascii_space(r.output), base::to_hex(curve));

  // The comment, or none, or other white space, changes nothing.
  const auto items = base::split_unicode_space(line);
  for (const std::string& same : {std::string(items[0]) + " " + std::string(items[1]),
                                  std::string(items[0]) + "\t" + std::string(items[1]) + "  another comment\n",
                                  "  " + line + "\r\n"}) {
    EXPECT_EQ(encode_age_recipient(same), recipient) << same;
  }
}

TEST(AgeSshRecipient, Refusals) {
  std::vector<std::uint8_t> key(32, 0);
  key[0] = 9;  // y = 9 decodes to a point
  ASSERT_TRUE(encode_age_recipient(ssh_line(key)));
  std::vector<std::uint8_t> not_point(32, 0);
  not_point[0] = 2;  // y = 2 does not
  // Read as little-endian this is 2^255 - 1, above p = 2^255 - 19. The last byte is 0x7f because
  // the top bit is the sign of x, not part of y.
  std::vector<std::uint8_t> too_large(32, 0xff);  // y >= p
  too_large[31] = 0x7f;
  // The blob is 4 + 11 + 4 + 32 = 51 bytes, which gives 68 base64 characters and no "=". The case
  // that drops the last character therefore leaves 67, not a multiple of four.
  auto line = ssh_line(key);
  struct Case {
    std::string line;
    SshRecipientRefusal refusal;
  } cases[] = {
      {"", {Kind::NotSshPublicKey, ""}},
      {" \t ", {Kind::NotSshPublicKey, ""}},
      {"ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ user@host", {Kind::OtherKeyType, "ssh-rsa"}},
      {"ecdsa-sha2-nistp256 AAAA", {Kind::OtherKeyType, "ecdsa-sha2-nistp256"}},
      {"ssh-ed25519", {Kind::NotSshPublicKey, ""}},
      {"ssh-ed25519 not*base64", {Kind::NotSshPublicKey, ""}},
      {line.substr(0, line.size() - 1), {Kind::NotSshPublicKey, ""}},  // padding cut off
      {ssh_line(std::vector<std::uint8_t>(31, 9)), {Kind::NotSshPublicKey, ""}},
      {ssh_line(key, "ssh-ed25518"), {Kind::NotSshPublicKey, ""}},
      {ssh_line(not_point), {Kind::InvalidEd25519Point, ""}},
      {ssh_line(too_large), {Kind::InvalidEd25519Point, ""}},
  };
  for (const auto& c : cases) {
    auto r = encode_age_recipient(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error(), c.refusal) << c.line;
  }
  // Bytes after the key in the blob are ignored.
  EXPECT_EQ(encode_age_recipient(ssh_line(key, "ssh-ed25519", {1, 2, 3})).value(), encode_age_recipient(line).value());
}

}  // namespace
}  // namespace olva::crypto
