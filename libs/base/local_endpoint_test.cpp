/*
 * Checks the project's SHA-256 against OpenSSL over a range of input lengths, then checks which
 * endpoint paths are kept and which are replaced by a hashed name.
 */
#include "base/local_endpoint.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <random>

#include "base/sha256.h"
#include "base/testing/temp.h"

namespace olva::base {
namespace {

std::string hex(const unsigned char* d, std::size_t n) {
  static const char* h = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += {h[d[i] >> 4], h[d[i] & 15]};
  return out;
}

TEST(Endpoint, Sha256MatchesOpenSsl) {
  std::mt19937 rng(7);
  // SHA-256 works in 64-byte blocks and its padding needs at least nine bytes: 55 bytes still fit
  // one block, 56 need a second, and 119 and 120 straddle the next such step.
  for (std::size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 200, 1000}) {
    std::string data(len, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    unsigned char want[32];
    unsigned int n = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), want, &n, EVP_sha256(), nullptr), 1);
    auto got = sha256(data);
    EXPECT_EQ(hex(got.data(), 32), hex(want, 32)) << len;
    EXPECT_EQ(sha256_hex(data), hex(want, 32)) << len;
  }
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Endpoint, LongPathsAreBoundInTheRuntimeFolder) {
  base::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/test");
  std::string short_path = "/tmp/" + std::string(102, 'a');  // 107 bytes: bound where it is
  EXPECT_EQ(*pipe_name_for_path(short_path), short_path);
  // One byte more, 108 in all, is the shortest path that gets replaced.
  std::string long_path = short_path + "b";
  auto digest = sha256(long_path);
  // Sixteen digest bytes make 32 hex digits, so the replacement is 57 bytes long, well within the
  // limit.
  EXPECT_EQ(*pipe_name_for_path(long_path), "/run/user/test/olva/" + hex(digest.data(), 16) + ".sock");
  EXPECT_FALSE(pipe_name_for_path(""));
}

}  // namespace
}  // namespace olva::base
