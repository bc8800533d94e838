#include "base/loopback.h"

#include <gtest/gtest.h>

namespace olva::base {
namespace {

TEST(Loopback, OnlyLiteralsAndLocalhostAreThisComputer) {
  const std::pair<std::string_view, bool> cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      // Names that only look local.
      {"127.example.com", false},
      {"localhost.example.com", false},
      {"127.0.0.1.nip.io", false},
      {"mylocalhost", false},
      {"localhostx", false},
      // Literals of other addresses, and forms inet_pton does not take.
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"10.0.0.1", false},
      {"::2", false},
      {"::ffff:8.8.8.8", false},
      {"[127.0.0.1]", false},  // brackets hold IPv6 only
      {"[localhost]", false},
      {"[::1", false},
      {"::1]", false},
      {"127.1", false},
      {"127.0.0.1:80", false},
      {"", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

}  // namespace
}  // namespace olva::base
