/*
 * Compares parse_url, seen through its serialized href, with what Node's URL class gives for the
 * same inputs, so those expected values are computed at run time and not written here. kInputs
 * feeds both sides: href_or_failure gives this library's answer and a small script run by node
 * gives the other, each writing a rejected input as one agreed word. The second test needs no
 * node; it pins the split parts, the default ports, one error message and form decoding.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/testing/temp.h"

namespace olva::base {
namespace {

// Folds a rejected URL into the same word the node script writes from its catch block, so
// acceptance and serialization are both covered by one string comparison.
std::string href_or_failure(std::string_view input) {
  auto url = parse_url(input);
  return url ? url->href() : "failure";
}

// What browsers disagree with naive parsers about: host forms, dot segments, default ports,
// percent-encoding per part, opaque schemes, and what makes a URL invalid.
const std::vector<std::string> kInputs = {
    "https://Example.COM/a/./b/../c?x=1#f",
    "  https://example.com/\t\na b  ",
    "HTTP://user:pa:ss@h.com:80/",
    "http://u@@h/",
    "https://h:443/x",
    "https://h:0443/x",
    "https://h:65536/",
    "https://h:8a/",
    "https://h:/x",
    "http://0x7f.1/",
    "http://127.1/",
    "http://2130706433/",
    "http://127.0.0.1./",
    "http://127.0.0.256/",
    "http://1.2.3.4.5/",
    "http://0300.0250.0.1/",
    "http://[::1]:8080/cb",
    "http://[0:0:0:0:0:0:0:1]/",
    "http://[::ffff:127.0.0.1]/",
    "http://[1:0:0:2:0:0:0:3]/",
    "http://[::1/",
    "http://[1::2::3]/",
    "http://LOCALHOST:5/x",
    "http://%41.com/",
    "http://a%25b/",
    "http://a b/",
    "http://xn--nxasmq6b.com/",
    "http://\xC3\x84" "B.com/",
    "http://faß.de/",
    "http:/\\h/p",
    "http:h/p",
    "http://h\\p\\q",
    "http://h/a/%2e%2E/b/.%2e/c",
    "http://h/a/..",
    "http://h/a/.",
    "http://h/{}`\"<>^|",
    "http://h/?q='\"<>`",
    "olva-login://open?url=https%3A%2F%2Fp.example%2Flogin&state=a+b",
    "olva-login://OPEN/?x='",
    "olva-login://open:0/",
    "olva-login://u:p@open#frag",
    "olva-login:x y?z#w",
    "olva-login://a b/",
    "olva-login:///path",
    "sc://h/a/../b",
    "sc:/a/../b",
    "sc://[::1]/",
    "file:///C|/x/../..",
    "file://localhost/etc/x",
    "file://Host/x",
    "file:c:\\x",
    "/relative/only",
    "no-colon",
    "1http://h/",
    "",
    "http://",
    "http://@h/",
    "http://:@h/",
    "https://user@/",
    "ws://h:80/",
    "wss://h:443/",
    "ftp://h:21/",
};

TEST(Url, ReadsAsNodesUrlDoes) {
  const char* src = std::getenv("OLVA_SOURCE_DIR");
  // OLVA_SOURCE_DIR only has to be set; its value is not used. A nonzero status from the shell, as
  // when node is not on the PATH, skips the test instead of failing it.
  if (!src || std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not here";
  testing::TempDir dir;
  json::Array inputs;
  for (const auto& i : kInputs) inputs.emplace_back(i);
  // The stream is a temporary destroyed at the end of the statement, so the file is flushed and
  // closed before node reads it.
  std::ofstream(dir.file("in.json")) << json::write(json::Value(std::move(inputs)));
  // For node, argv[0] is the program and argv[1] the script, so the two paths given on the command
  // line are argv[2] and argv[3].
  std::string script = "const fs=require('fs');const a=JSON.parse(fs.readFileSync(process.argv[2],'utf8'));"
                       "fs.writeFileSync(process.argv[3],JSON.stringify(a.map(s=>{try{return new URL(s).href}catch(e){return 'failure'}})))";
  std::ofstream(dir.file("judge.js")) << script;
  std::string cmd = "node " + dir.file("judge.js") + " " + dir.file("in.json") + " " + dir.file("out.json");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::stringstream text;
  text << std::ifstream(dir.file("out.json")).rdbuf();
  auto judged = json::parse(text.str());
  ASSERT_TRUE(judged);
  const auto& want = judged->as_array();
  ASSERT_EQ(want.size(), kInputs.size());
  for (std::size_t i = 0; i < kInputs.size(); ++i) EXPECT_EQ(href_or_failure(kInputs[i]), want[i].as_string()) << kInputs[i];
}

TEST(Url, GivesItsPartsAndDefaultPorts) {
  auto u = parse_url("http://[::1]:8080/cb/x?state=1#top").value();
  EXPECT_EQ(u.scheme, "http");
  EXPECT_EQ(u.host, "[::1]");
  EXPECT_EQ(u.port, 8080);
  EXPECT_EQ(u.pathname(), "/cb/x");
  EXPECT_EQ(u.query, "state=1");
  EXPECT_EQ(u.fragment, "top");
  auto d = parse_url("http://localhost/").value();
  EXPECT_EQ(d.port, std::nullopt);
  EXPECT_EQ(d.port_or_default(), 80);
  EXPECT_EQ(parse_url("olva-login://open").value().port_or_default(), std::nullopt);
  EXPECT_EQ(parse_url("olva-login://open").value().pathname(), "");
  // Without "//" there is no authority, so the host is none and not an empty string.
  EXPECT_FALSE(parse_url("olva-login:x").value().host);
  EXPECT_EQ(parse_url("https://h:99999/").error().message, "invalid port");
  // "%zz" is not a hex escape and stays as written. "%E2%82" is a three-byte sequence cut short,
  // and its two bytes become a single U+FFFD (EF BF BD).
  EXPECT_EQ(form_decode("a+b%20c%2B%zz%E2%82"), "a b c+%zz\xEF\xBF\xBD");
}

}  // namespace
}  // namespace olva::base
