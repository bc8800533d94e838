/*
 * Checks reading, query lookup and building of sign-in links against exact results and exact error
 * messages. The main table feeds its links through `read`, which flattens success and failure into
 * one string, so both kinds of outcome fit a single comparison. `enc` and `login` build the
 * inputs, with the encoder written separately from the `base::form_encode` that the link builder
 * uses. The last test ties building and reading together by reading back a link that was just
 * made.
 */
#include "core/acp/sign_in_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace olva::core::acp {
namespace {

/// "page | callback | state", or the error's message.
std::string read(const std::string& link) {
  // An absent callback shows as `-`, so a plain page reads as its address, then ` | - | ` and an
  // empty state.
  auto got = read_sign_in_link(link);
  if (!got) return got.error().message;
  return got->sign_in_url + " | " + (got->callback ? got->callback->href() : "-") + " | " + got->state;
}

std::string enc(std::string s) {
  std::string out;
  // `unsigned char` keeps bytes above 127 nonnegative, which `std::isalnum` requires.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') out += static_cast<char>(c);
    else {
      // Room for `%`, two hex digits and the terminating null: `:` becomes `%3A`.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// `rest` is appended as it stands, so a case can add link parameters with it, while `&` and `=` in
// `url` stay part of the page address.
std::string login(const std::string& url, const std::string& rest = "") { return "olva-login://open?url=" + enc(url) + rest; }

// The expected sentences are spelled out here, so a changed wording in the reader fails the tests.
const std::string kPort = "The local sign-in callback must be an HTTP URL with a usable port, without credentials or a fragment";
const std::string kState = "The local sign-in callback needs a nonempty state to identify this attempt";
const std::string kInvalidOwn = "Invalid Olva sign-in link";
const std::string kBoth = "Supply both callback and state for an opaque sign-in URL";
const std::string kDisagree = "The sign-in link disagrees with its callback";
const std::string kHttps = "Sign-in must use an HTTPS page without embedded credentials";

TEST(SignInLink, ReadsBothFormsAndChecksTheirCallbacks) {
  struct Case {
    std::string link;
    std::string want;
  };
  const std::string page = "https://id.example/authorize";
  const std::string local = "http://localhost:8123/cb";
  const std::vector<Case> cases = {
      {page + "?redirect_uri=" + enc(local) + "&state=s1",
       page + "?redirect_uri=http%3A%2F%2Flocalhost%3A8123%2Fcb&state=s1 | http://localhost:8123/cb | s1"},
      {"HTTPS://ID.example:443/authorize?redirect_uri=" + enc("https://app.example/cb"),
       "https://id.example/authorize?redirect_uri=https%3A%2F%2Fapp.example%2Fcb | - | "},
      {page, page + " | - | "},
      {page + "?redirect_uri=" + enc(local), kState},
      {page + "?redirect_uri=" + enc(local) + "&state=", kState},
      {page + "?redirect_uri=" + enc("http://localhost:0/cb") + "&state=s", kPort},
      {page + "?redirect_uri=" + enc("http://localhost/cb") + "&state=s", page + "?redirect_uri=http%3A%2F%2Flocalhost%2Fcb&state=s | http://localhost/cb | s"},
      {page + "?redirect_uri=" + enc("https://localhost:9/cb") + "&state=s", kPort},
      {page + "?redirect_uri=" + enc("http://u:p@localhost:9/cb") + "&state=s", kPort},
      {page + "?redirect_uri=" + enc("http://localhost:9/cb#x") + "&state=s", kPort},
      {page + "?redirect_uri=" + enc("http://127.5.6.7:9/") + "&state=s", page + "?redirect_uri=http%3A%2F%2F127.5.6.7%3A9%2F&state=s | http://127.5.6.7:9/ | s"},
      {page + "?redirect_uri=" + enc("http://[::1]:9/") + "&state=s", page + "?redirect_uri=http%3A%2F%2F%5B%3A%3A1%5D%3A9%2F&state=s | http://[::1]:9/ | s"},
      {page + "?redirect_uri=" + enc("http://LocalHost:9/") + "&state=s", page + "?redirect_uri=http%3A%2F%2FLocalHost%3A9%2F&state=s | http://localhost:9/ | s"},
      {page + "?redirect_uri=" + enc("http://[::ffff:127.0.0.1]:9/") + "&state=s", page + "?redirect_uri=http%3A%2F%2F%5B%3A%3Affff%3A127.0.0.1%5D%3A9%2F&state=s | - | "},
      {page + "?redirect_uri=/cb&state=s", "Invalid sign-in callback"},
      {page + "?state=a&state=a", "The sign-in link repeats state"},
      {page + "?redirect_uri=x&redirect_uri=y", "The sign-in link repeats redirect_uri"},
      {"http://id.example/authorize?redirect_uri=" + enc(local) + "&state=s", kHttps},
      {"https://u@id.example/", kHttps},
      {"not a link", "Invalid sign-in link"},
      // The system's own form.
      {login(page, "&callback=" + enc(local) + "&state=s2"), page + " | http://localhost:8123/cb | s2"},
      {login(page, "&callback=" + enc(local)), kBoth},
      {login(page, "&state=s2"), kBoth},
      {login(page + "?redirect_uri=" + enc(local), "&callback=" + enc("http://localhost:8124/cb") + "&state=s"), kDisagree},
      {login(page + "?state=a", "&callback=" + enc(local) + "&state=b"), kDisagree},
      {login(page + "?redirect_uri=" + enc(local) + "&state=s", "&callback=" + enc(local) + "&state=s"),
       page + "?redirect_uri=http%3A%2F%2Flocalhost%3A8123%2Fcb&state=s | http://localhost:8123/cb | s"},
      {login(page + "?redirect_uri=" + enc(local) + "&state=s"), page + "?redirect_uri=http%3A%2F%2Flocalhost%3A8123%2Fcb&state=s | http://localhost:8123/cb | s"},
      {login(page, "&callback=a+b&state=s"), "Invalid sign-in callback"},
      {"olva-login://open/?url=" + enc(page), page + " | - | "},
      {"olva-login://opened?url=" + enc(page), kInvalidOwn},
      {"olva-login://OPEN?url=" + enc(page), kInvalidOwn},
      {"olva-login://open/x?url=" + enc(page), kInvalidOwn},
      {"olva-login://open:1?url=" + enc(page), kInvalidOwn},
      {"olva-login://me@open?url=" + enc(page), kInvalidOwn},
      {"olva-login://open?url=" + enc(page) + "#f", kInvalidOwn},
      {"olva-login://open?x=1", "The sign-in link has no URL"},
      {"olva-login://open?url=nope", "Invalid sign-in URL"},
      {"olva-login://open?url=" + enc("http://id.example/"), kHttps},
      {"olva-login://open?url=a&url=b", "The sign-in link repeats url"},
  };
  // Streaming the link names the failing row, and EXPECT lets the later rows still run.
  for (const auto& c : cases) EXPECT_EQ(read(c.link), c.want) << c.link;
}

TEST(SignInLink, QueryValuesAreFormDecodedAndLoopbackIsNarrow) {
  // The pieces are `a=x+y%21`, an empty one that is skipped, `b`, `=z` with an empty name, and
  // `a%62=2`. Looking up `a` decodes `+` to a space and `%21` to `!`.
  auto url = base::parse_url("https://h/?a=x+y%21&&b&=z&a%62=2").value();
  EXPECT_EQ(link_query_value(url, "a").value(), "x y!");
  EXPECT_EQ(link_query_value(url, "b").value(), "");  // a piece without "=" has an empty value
  EXPECT_EQ(link_query_value(url, "ab").value(), "2");  // names are compared decoded
  // Absent gives no value, unlike `b` above, which is present and empty; the `has_value`
  // comparison of callback and state in the reader depends on that difference.
  EXPECT_EQ(link_query_value(url, "c").value(), std::nullopt);
  EXPECT_EQ(link_query_value(base::parse_url("https://h/").value(), "a").value(), std::nullopt);
  for (const char* yes : {"http://localhost/", "http://127.0.0.1/", "http://127.255.0.9/", "http://[::1]/", "http://0x7f000001/"})
    EXPECT_TRUE(is_loopback_host(base::parse_url(yes).value())) << yes;
  for (const char* no : {"http://128.0.0.1/", "http://[::2]/", "http://localhost.example/", "sc:x", "file:///x"})
    EXPECT_FALSE(is_loopback_host(base::parse_url(no).value())) << no;
}

TEST(SignInLink, MadeLinksCarryTheLoginUrlAndReadBack) {
  // The callback is encoded once here and again when the link is built, so reading decodes `url`
  // first and `redirect_uri` from the page afterwards.
  const std::string page = "https://id.example/auth?redirect_uri=http%3A%2F%2F127.0.0.1%3A8976%2Fcb&state=abc";
  // The page names its own callback: the link carries only the URL, and reading it finds both.
  auto link = make_sign_in_link(page, std::nullopt, std::nullopt);
  // ASSERT ends the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, "olva-login://open?url=" + base::form_encode(page));
  auto read_back = read_sign_in_link(*link);
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->callback->href(), "http://127.0.0.1:8976/cb");
  EXPECT_EQ(read_back->state, "abc");
  // An opaque page with its callback and state: three parameters, in that order.
  EXPECT_EQ(make_sign_in_link("https://id.example/x", "http://localhost:9/cb", "s").value(),
            "olva-login://open?url=https%3A%2F%2Fid.example%2Fx&callback=http%3A%2F%2Flocalhost%3A9%2Fcb&state=s");
  // A link made already comes back unchanged.
  EXPECT_EQ(make_sign_in_link(*link, std::nullopt, std::nullopt).value(), *link);
  // Calls that must give an error: the first two are refused before a link is built, the others by
  // the read-back of the built link.
  struct Case {
    std::string url;
    std::optional<std::string> callback, state;
    const char* error;
  } refused[] = {
      {*link, std::nullopt, "s", "A Olva sign-in link already contains its callback"},
      {"https://id.example/x", "http://localhost:9/cb", std::nullopt, "Supply both callback and state for an opaque sign-in URL"},
      {"https://id.example/x?redirect_uri=http%3A%2F%2Flocalhost%3A9%2F", std::nullopt, std::nullopt,
       "The local sign-in callback needs a nonempty state to identify this attempt"},
      {"https://id.example/x", "http://localhost:0/cb", "s",
       "The local sign-in callback must be an HTTP URL with a usable port, without credentials or a fragment"},
      {"not a url", std::nullopt, std::nullopt, "Invalid sign-in URL"},
      {"http://id.example/x", std::nullopt, std::nullopt, "Sign-in must use an HTTPS page without embedded credentials"},
  };
  for (const auto& c : refused) {
    auto made = make_sign_in_link(c.url, c.callback, c.state);
    ASSERT_FALSE(made) << c.url;
    EXPECT_EQ(made.error().message, c.error) << c.url;
  }
}

}  // namespace
}  // namespace olva::core::acp
