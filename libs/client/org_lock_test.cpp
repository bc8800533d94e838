/*
 * Checks the machine digest against a SHA-256 over a message spelled out by hand, then the exact
 * error texts, and last the rules for reading an issuer policy.
 */
#include "client/org_lock.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "client/issuer_policy.h"

namespace olva::client {
namespace {

std::string sha256_hex(std::string_view message) {
  unsigned char d[32];
  unsigned int n = 32;
  EVP_Digest(message.data(), message.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  // Two hex digits and the terminating zero that snprintf writes.
  char buf[3];
  for (unsigned char b : d) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

TEST(OrgLock, MachineDigests) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded zero bytes, where a plain C string would stop at the first
  // one. The salt is empty, so the label runs straight into a zero, and the closing zero stands
  // before the empty key.
  std::string expected = "sha256:" + sha256_hex("olva/v1/lock/machine\0brought\0db.example:22\0"s);
  EXPECT_EQ(lock_machine_digest("", "db.example:22", ""), expected);
  std::string by_key = lock_machine_digest("s", "", "ssh-ed25519 AAAA");
  // 7 characters of "sha256:" and 64 hex digits.
  EXPECT_EQ(by_key.size(), 71u);
  // The same text given as address and as key must differ, which the zero byte between the two
  // fields ensures.
  EXPECT_NE(by_key, lock_machine_digest("s", "ssh-ed25519 AAAA", ""));
  EXPECT_NE(by_key, lock_machine_digest("t", "", "ssh-ed25519 AAAA"));

  EXPECT_EQ((LockFileError{LockFileError::Kind::Read, "gone"}).describe(), "could not read organization.lock: gone");
  EXPECT_EQ((LockFileError{LockFileError::Kind::NotALock, "bad"}).describe(),
            "organization.lock is not readable as a lock file: bad");
  EXPECT_EQ((LockFileError{LockFileError::Kind::Random, ""}).describe(), "the system random number generator failed");
}

TEST(IssuerPolicy, ReadingRules) {
  // Keys may come in any order, the unknown "comment" is skipped, and the wire key "public" fills
  // public_keys.
  auto p = issuer::read_policy(R"({"grants":[{"machine":"m","login":"root","member":"ada","groups":[{"id":"g","public":[1]}]}],
      "custodians":[],"authority":"ca","org":"o","comment":"x"})");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->grants[0].groups[0].public_keys, std::vector<std::uint8_t>{1});
  EXPECT_FALSE(issuer::read_policy(R"({"org":"o","authority":"a","custodians":"c","grants":[]})"));
  // The repeated key is reported even though other required fields are missing too.
  EXPECT_TRUE(issuer::read_policy(R"({"org":"o","org":"p"})").error().message.starts_with("duplicate field `org`"));
  EXPECT_TRUE(issuer::read_policy(R"({"org":"o","authority":"a","custodians":[]})").error().message.starts_with(
      "missing field `grants`"));
  // A policy may also be an array matched by position, but then all four elements are needed.
  EXPECT_NE(issuer::read_policy(R"(["o","a",[]])").error().message.find("invalid length 3, expected struct Policy with 4 elements"),
            std::string::npos);
  EXPECT_TRUE(issuer::read_policy(R"({"org":"o","authority":"a","custodians":[],"grants":[]} {})").error().message.starts_with(
      "trailing characters"));
}

}  // namespace
}  // namespace olva::client
