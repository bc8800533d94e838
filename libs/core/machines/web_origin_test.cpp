/*
 * Compares the origin string built for each kind of access, then the JSON written for whole
 * records, where the tag comes first and empty optional fields are dropped.
 */
#include <gtest/gtest.h>

#include "base/json/write.h"
#include "core/machines/web_origin.h"

namespace olva::core::machines {
namespace {

namespace json = base::json;

TEST(WebOrigin, OriginsAndTheWrittenRecord) {
  using namespace web_access;
  // The app port is a fallback: 8080 and 443 show up because those rows name no port, while 80
  // gives way to the external URL and to 3000. The URL keeps its trailing slash, and it wins over
  // a port given beside it.
  struct Case {
    WebAccess access;
    std::uint16_t port;
    const char* origin;
  } cases[] = {
      {Private{}, 8080, "http://127.0.0.1:8080"},
      {Private{3000, "https://x.example/", false}, 80, "https://x.example/"},
      {Private{3000, std::nullopt, false}, 80, "http://127.0.0.1:3000"},
      {Tailnet{"box.ts.net", std::nullopt}, 443, "https://box.ts.net:443"},
      {Public{"a.example"}, 1, "https://a.example"},
      {Gateway{"a.example", "cf"}, 1, "https://a.example"},
      {TailnetService{"https://svc", {"tag:web"}, Audience::tailnet_members}, 1, "https://https://svc"},
  };
  for (const auto& c : cases) EXPECT_EQ(web_origin_url(c.access, c.port), c.origin);
  EXPECT_EQ(json::write(WebAccess{Private{}}), R"({"access":"private"})");
  EXPECT_EQ(json::write(WebAccess{Private{1, "u", true}}),
            R"({"access":"private","port":1,"externalUrl":"u","privateHttps":true})");
  EXPECT_EQ(json::write(WebAccess{TailnetService{"d", {"t"}, Audience::machine_users}}),
            R"({"access":"tailnet_service","domain":"d","hostTags":["t"],"audience":"machine_users"})");
}

}  // namespace
}  // namespace olva::core::machines
