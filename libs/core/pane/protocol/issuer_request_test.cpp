/*
 * Checks the signing request's exact bytes, its refusals and its time window, and then the rules
 * for a restored file's name, mode and contents. Error messages are compared in full, so a change
 * of wording fails here as well.
 */
#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "base/json/record.h"
#include "core/pane/protocol/issuer_request.h"
#include "core/pane/protocol/restored_file.h"

namespace olva::core::pane::protocol {
namespace {

// The parse result is dereferenced unchecked, so the text must be well-formed JSON; the refusals
// tested below come from read_request.
base::Result<issuer::Request> read(std::string_view text) { return issuer::read_request(*base::json::parse(text)); }

TEST(IssuerRequest, ByteFormIsExact) {
  // The keys arrive in reverse and the accented letter as an escape. The byte form must restore
  // record order, write the letter as its two UTF-8 bytes and keep the control character escaped.
  auto r = read(R"({"expires":-5,"public_key":"ssh-ed25519 AAAA caf\u00e9\n\u0001","device":"ab01","machine":"m","authority":"ca","org":"o"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(issuer::byte_form(*r),
            "{\"org\":\"o\",\"authority\":\"ca\",\"machine\":\"m\",\"device\":\"ab01\",\"public_key\":\"ssh-ed25519 AAAA "
            "caf\xc3\xa9\\n\\u0001\",\"expires\":-5}");
  auto again = read(issuer::byte_form(*r));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
  // The array form is accepted with the largest 64-bit signed expiry; one more is refused in
  // RefusedShapes.
  EXPECT_TRUE(read(R"(["o","ca","m","d","k",9223372036854775807])"));
}

TEST(IssuerRequest, RefusedShapes) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {R"({"org":"o","authority":"a","machine":"m","device":"d","public_key":"k","expires":1,"comment":"x"})",
       "unknown field `comment`, expected one of `org`, `authority`, `machine`, `device`, `public_key`, `expires`"},
      {R"({"org":"o","authority":"a","machine":"m","device":"d","public_key":"k"})", "missing field `expires`"},
      {R"({"org":"o","org":"p"})", "duplicate field `org`"},
      {R"({"org":"o","authority":"a","machine":"m","device":"d","public_key":"k","expires":"1"})",
       "invalid type: string \"1\", expected i64"},
      {R"({"org":"o","authority":"a","machine":"m","device":7,"public_key":"k","expires":1})",
       "invalid type: integer `7`, expected a string"},
      {R"(["o","a","m","d","k",9223372036854775808])", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"(["o","a","m","d","k"])", "invalid length 5, expected struct Request with 6 elements"},
      {R"(["o","a","m","d","k",1,2])", "invalid length 7, expected 6 elements in sequence"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

TEST(IssuerRequest, FreshnessWindow) {
  issuer::Request r{"o", "ca", "m", {"d"}, "k", 1000};
  EXPECT_TRUE(issuer::check_request(r, "o", "ca", 1000));
  EXPECT_TRUE(issuer::check_request(r, "o", "ca", 940));
  // With expires at 1000, the times 1000 and 940 above are the two inclusive ends of the window.
  // Here 939 leaves 61 seconds, one too many, and 1001 is one second late.
  for (auto [org, ca, now] : {std::tuple{"o", "ca", 939}, {"o", "ca", 1001}, {"p", "ca", 1000}, {"o", "cb", 1000}}) {
    auto c = issuer::check_request(r, org, ca, now);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "the signing request is expired or addressed to another issuer");
  }
  EXPECT_EQ(issuer::request_expiry(100), 130);
  EXPECT_EQ(issuer::request_expiry(-7), 30);
}

TEST(RestoredFile, OnlyABareNameAndPlainPermissions) {
  // Mode 06755 carries the setuid and setgid bits, which must be dropped to leave 0755.
  auto ok = check_restored(Restored{"notes.txt", "aGk=", std::nullopt, 06755});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->mode, 0755u);
  EXPECT_EQ(std::string(ok->bytes.begin(), ok->bytes.end()), "hi");
  // The explicit length 3 keeps the zero byte in the last name; without it the string would end
  // after "a".
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "../x", "a/b", "/etc/passwd", "a\\b", std::string("a\0b", 3)}) {
    auto r = check_restored(Restored{name, "aGk=", std::nullopt, 0644});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, "the decrypted file needs a plain file name");
  }
  // The same contents without the padding character count as incomplete.
  auto bad = check_restored(Restored{"a", "aGk", std::nullopt, 0644});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "the decrypted contents did not arrive whole");
}

}  // namespace
}  // namespace olva::core::pane::protocol
