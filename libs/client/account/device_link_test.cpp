/*
 * Checks the code, address and link parsers with accepted and refused spellings, then the combined
 * entry point with its exact error texts. The cases are plain strings and need neither a service
 * nor a profile.
 */
#include "client/account/device_link.h"

#include <gtest/gtest.h>

namespace olva::client::account {
namespace {

TEST(DeviceLink, UserCodes) {
  for (const char* typed : {"abcd-1234", "ABCD1234", "  ab cd 12 34 ", "a-b-c-d-1-2-3-4", "abcd\u00a01234",
                            "abcd\u30001234"})
    EXPECT_EQ(normalize_user_code(typed), "ABCD-1234") << typed;
  // In turn: seven characters, ten, an underscore, a dot, a letter outside ASCII in an otherwise
  // complete code, and nothing at all.
  for (const char* not_code : {"abc1234", "abcde12345", "abcd_123", "abcd.123", "abcd-12\u00e94", ""})
    EXPECT_FALSE(normalize_user_code(not_code)) << not_code;
}

TEST(DeviceLink, ServerAddresses) {
  EXPECT_EQ(normalize_server_address("https://API.Example.test/"), "https://api.example.test");
  EXPECT_EQ(normalize_server_address("https://api.example.test//"), "https://api.example.test");
  // A port other than the scheme's default and a path both survive; only the last '/' goes.
  EXPECT_EQ(normalize_server_address("http://127.0.0.1:8080/base/"), "http://127.0.0.1:8080/base");
  EXPECT_EQ(normalize_server_address("https://api.example.test:443"), "https://api.example.test");
  for (const char* bad : {"ftp://x.test", "https://u:p@x.test", "https://x.test/?q=1", "https://x.test/#f", "x.test",
                          "https://"})
    EXPECT_FALSE(normalize_server_address(bad)) << bad;
}

TEST(DeviceLink, LinksAndTheirServer) {
  // Covers trimming around the link, an escaped server address and a key grouped with blanks in
  // one go.
  auto link = parse_device_link(
      " olva://connect?code=abcd-1234&server=https%3A%2F%2FAPI.example.test%2F&key=00112233 44556677 8899aabb ccddeeff ");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->code, "ABCD-1234");
  EXPECT_EQ(link->server, "https://api.example.test");
  ASSERT_TRUE(link->key);
  EXPECT_EQ((*link->key)[0], 0x00);
  // Checking the first and last byte pins the order in which digit pairs fill the key.
  EXPECT_EQ((*link->key)[15], 0xff);
  EXPECT_TRUE(parse_device_link("OLVA://connect/?code=ABCD1234"));

  const std::string enter = "Enter the device code or link shown by the other device.";
  // The three bad keys have 31 digits, 33 digits, and 32 characters after the blank is dropped,
  // the last of them a 'g'.
  for (const char* bad : {"olva://connect?code=ABCD1234&code=ABCD1234", "olva://connect?code=ABCD1234&x=1",
                          "olva://connect:9?code=ABCD1234", "olva://connect?code=ABCD1234#f",
                          "olva://connect/x?code=ABCD1234", "olva://other?code=ABCD1234",
                          "olva://connect?server=https://a.test&key=00112233445566778899aabbccddeeff",
                          "olva://connect?code=ABCD1234&key=00112233445566778899aabbccddeef",
                          "olva://connect?code=ABCD1234&key=00112233445566778899aabbccddeeff0",
                          "olva://connect?code=ABCD1234&key=0011223344556677889 9aabbccddeefg", "https://connect?code=ABCD1234"}) {
    EXPECT_FALSE(parse_device_link(bad)) << bad;
    EXPECT_EQ(resolve_device_code_or_link(bad, "https://a.test").error().message, enter) << bad;
  }

  // A plain code never reads as a link; a link without a server fits every service.
  EXPECT_EQ(resolve_device_code_or_link(" abcd 1234 ", "https://a.test")->code, "ABCD-1234");
  // Without a server in the link, the own address is not looked at, so even an unusable one
  // passes.
  EXPECT_TRUE(resolve_device_code_or_link("olva://connect?code=ABCD1234", "not an address"));
  EXPECT_TRUE(resolve_device_code_or_link("olva://connect?code=ABCD1234&server=https://A.test/", "https://a.test//"));
  const std::string other =
      "This device link belongs to a different Olva server (http://a.test). Sign in to that server before linking it.";
  // The two addresses differ in the scheme alone, which is enough to refuse.
  EXPECT_EQ(resolve_device_code_or_link("olva://connect?code=ABCD1234&server=http://a.test", "https://a.test")
                .error()
                .message,
            other);
  // The own address has a query and so has no normalized form; the link is refused although the
  // hosts agree.
  EXPECT_EQ(resolve_device_code_or_link("olva://connect?code=ABCD1234&server=http://a.test", "http://a.test/?q")
                .error()
                .message,
            other);
}

}  // namespace
}  // namespace olva::client::account
