/*
 * Drives the local model server over real sockets with hand-written HTTP, while an in-process stub
 * plays the service behind it. The fixture points the context's client at the stub's port and
 * starts the server on its own runtime; each test then judges the raw answer and, where forwarding
 * matters, the heads and bodies the stub recorded. An empty record is the proof that a request was
 * turned away locally.
 */
#include "core/agents/managed_ai_routes.h"

#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "core/agents/http_stub_test_support.h"

namespace olva::core::agents {
namespace {

using namespace std::chrono_literals;
using testing::connect_loopback;
using testing::read_until_closed;
using testing::send_all;

/// A stand-in for the service: a compact request is refused, any other answered as a stream.
void service_reply(int c, const testing::Seen& s) {
  using testing::send_all;
  // This narrower path has to be tested by its full suffix, since a plain "/ai/responses" search
  // would match both routes. The content-length of 22 is the exact size of the JSON body and must
  // change with it.
  if (s.head.find("/ai/responses/compact") != std::string::npos) {
    send_all(c, "HTTP/1.1 429 Too Many Requests\r\ncontent-type: application/json\r\ncontent-length: 22\r\n"
                "connection: close\r\n\r\n{\"error\":\"slow down!\"}");
    return;
  }
  // The 201 is deliberate: the forwarding test expects 200 from the local server, so it shows that
  // the service's success status is not copied through.
  send_all(c, "HTTP/1.1 201 Created\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n"
              "connection: close\r\n\r\n");
  // Each chunk starts with its size, 9 for "data: one". The pause before the second chunk spreads
  // the answer over time, so the server has to keep relaying after the first part.
  send_all(c, "9\r\ndata: one\r\n");
  std::this_thread::sleep_for(50ms);
  send_all(c, "9\r\ndata: two\r\n0\r\n\r\n");
}

class ManagedAiRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = std::make_shared<ManagedAiContext>();
    context->client = client::new_api_client("http://127.0.0.1:" + std::to_string(service_.port()));
    context->client.token = "device-token";
    context->organization = "acme";
    context->local_key = key_;
    context->catalog.default_model = "m1";
    context->catalog.models.push_back(Model{"m1", "openai", {}, 1, 2, 3});
    context->catalog.models.push_back(Model{"m2", "anthropic", {}, 1, 2, 3});
    context_ = context;
    // Starting needs an executor, which is obtained from inside a coroutine running on the
    // runtime. The context is a parameter, not a capture, so the coroutine frame holds its own
    // reference to it.
    auto server = rt_.block_on([](std::shared_ptr<const ManagedAiContext> c) -> base::async::Task<base::Result<std::unique_ptr<ManagedAiServer>>> {
      co_return ManagedAiServer::start(std::move(c), co_await boost::asio::this_coro::executor);
    }(context_));
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
  }
  // Stops the server while the runtime, the context and the stub still exist.
  void TearDown() override { server_.reset(); }

  /// One request to the local server, and everything it answered.
  std::string ask(const std::string& request) {
    // Reading ends only when the server closes the connection. The requests do not ask for that
    // with a connection header, so a server that kept the socket open would leave the test waiting
    // here.
    int fd = connect_loopback(server_->port());
    send_all(fd, request);
    std::string out = read_until_closed(fd);
    ::close(fd);
    return out;
  }
  std::string get_models(const std::string& extra_headers) {
    return ask("GET /v1/models HTTP/1.1\r\nhost: x\r\n" + extra_headers + "\r\n");
  }
  // The extra text must consist of whole header lines, each ending in CRLF, because the blank line
  // that ends the head is appended directly after it.
  std::string post(const std::string& path, const std::string& body, const std::string& extra) {
    return ask("POST " + path + " HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: " +
               std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body);
  }
  std::string auth() const { return "authorization: Bearer " + key_ + "\r\n"; }
  static std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
  // Needs an answer with a complete head. Transfer framing is not removed, so a chunked body still
  // contains its size lines.
  static std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

  const std::string key_ = std::string(64, 'a');
  testing::HttpStub service_{&service_reply};
  base::async::Runtime rt_{2, 2};
  std::shared_ptr<const ManagedAiContext> context_;
  std::unique_ptr<ManagedAiServer> server_;
};

TEST_F(ManagedAiRoutes, OnlyTheExactLocalKeyWithoutAnOriginIsServed) {
  const std::string refused = R"({"error":{"message":"Olva AI local credential is missing","type":"olva_ai_error"}})";
  // Each entry misses by one detail: no header, a lower-case scheme, a second space, one character
  // too many. The key without its first character plus "b" keeps the length of 64 and differs only
  // at the end, which a length or prefix comparison would miss. The last two carry the right key
  // but also an origin, in either letter case and on either side of it.
  for (std::string headers : {std::string(), "authorization: bearer " + key_ + "\r\n",
                              "authorization: Bearer  " + key_ + "\r\n", "authorization: Bearer " + key_ + "x\r\n",
                              "authorization: Bearer " + key_.substr(1) + "b\r\n",
                              auth() + "Origin: https://evil.example\r\n", "origin: null\r\n" + auth()}) {
    auto answer = get_models(headers);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 401 Unauthorized") << headers;
    EXPECT_EQ(body_of(answer), refused) << headers;
  }
  auto listed = get_models(auth());
  EXPECT_EQ(status_line(listed), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(listed), R"({"object":"list","data":[{"id":"m1","object":"model","owned_by":"openai"},)"
                             R"({"id":"m2","object":"model","owned_by":"anthropic"}]})");
  // With a valid key, an unknown path gives 404, while a known path with the wrong method gives
  // 405.
  EXPECT_EQ(status_line(ask("GET /v1/other HTTP/1.1\r\nhost: x\r\n" + auth() + "\r\n")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(ask("DELETE /v1/responses HTTP/1.1\r\nhost: x\r\n" + auth() + "\r\n")),
            "HTTP/1.1 405 Method Not Allowed");
  // Refused before anything reaches the service.
  EXPECT_EQ(status_line(post("/v1/responses", "{}", "authorization: Bearer wrong\r\n")), "HTTP/1.1 401 Unauthorized");
  EXPECT_TRUE(service_.seen().empty());
}

TEST_F(ManagedAiRoutes, BodiesAreReadAsJsonBeforeTheCredentialIsLookedAt) {
  // No credential is sent here, yet the answer is 400 and not 401, which pins the order of the two
  // checks.
  auto bad = post("/v1/responses", "{nope", "");
  EXPECT_EQ(status_line(bad), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(body_of(bad).find("Failed to parse the request body as JSON"), std::string::npos) << bad;
  auto text = ask("POST /v1/responses HTTP/1.1\r\nhost: x\r\ncontent-type: text/plain\r\ncontent-length: 2\r\n\r\n{}");
  EXPECT_EQ(status_line(text), "HTTP/1.1 415 Unsupported Media Type");
  // 9 << 20 is 9,437,184 spaces, which is not valid JSON either. Getting 413 instead of 400 shows
  // that size is judged before parsing.
  std::string big(9u << 20, ' ');
  EXPECT_EQ(status_line(post("/v1/responses", big, auth())), "HTTP/1.1 413 Payload Too Large");
  EXPECT_TRUE(service_.seen().empty());
}

TEST_F(ManagedAiRoutes, ForwardsWithTheDevicesSignInAndStreamsTheAnswerBack) {
  // The client_metadata member is there to be removed: the body recorded by the stub below has
  // only model and input, in their original order.
  auto first = post("/v1/responses", R"({"model":"m1","client_metadata":{"x":1},"input":"hi"})", auth());
  EXPECT_EQ(status_line(first), "HTTP/1.1 200 OK");
  EXPECT_NE(first.find("content-type: text/event-stream"), std::string::npos) << first;
  std::string body = body_of(first);
  EXPECT_NE(body.find("data: one"), std::string::npos) << body;
  EXPECT_NE(body.find("data: two"), std::string::npos) << body;
  // A body that is not an object has no members to remove and must arrive unchanged.
  ASSERT_TRUE(post("/v1/responses", "[1,2]", auth()).starts_with("HTTP/1.1 200 OK"));

  auto seen = service_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].head.starts_with("POST /v1/orgs/acme/ai/responses HTTP/1.1")) << seen[0].head;
  EXPECT_NE(seen[0].head.find("authorization: Bearer device-token"), std::string::npos);
  EXPECT_EQ(seen[0].head.find(key_), std::string::npos);  // the local key never leaves this computer
  EXPECT_EQ(seen[0].body, R"({"model":"m1","input":"hi"})");
  EXPECT_EQ(seen[1].body, "[1,2]");
  auto id_of = [](const std::string& head) {
    // The header name with its colon and space is 19 characters long, so the value starts at that
    // offset. A missing header yields an empty string, which fails the size check below.
    auto at = head.find("x-olva-request-id: ");
    return at == std::string::npos ? std::string() : head.substr(at + 19, 64);
  };
  EXPECT_EQ(id_of(seen[0].head).size(), 64u);
  EXPECT_NE(id_of(seen[0].head), id_of(seen[1].head));
}

TEST_F(ManagedAiRoutes, AServiceRefusalBecomesALocalErrorWithTheClientsSentence) {
  auto refused = post("/v1/responses/compact", "{}", auth());
  EXPECT_EQ(status_line(refused), "HTTP/1.1 400 Bad Request");
  auto body = base::json::parse(body_of(refused));
  ASSERT_TRUE(body) << refused;
  EXPECT_EQ(body->find("error")->find("type")->as_string(), "olva_ai_error");
  EXPECT_NE(body->find("error")->find("message")->as_string().find("slow down!"), std::string::npos) << refused;
  // Exactly one recorded request means that the 429 was not retried.
  ASSERT_EQ(service_.seen().size(), 1u);
  EXPECT_TRUE(service_.seen()[0].head.starts_with("POST /v1/orgs/acme/ai/responses/compact "));
}

}  // namespace
}  // namespace olva::core::agents
