/*
 * Runs the client against scripted servers on real sockets and checks the handshake's failures and
 * the event stream. FakeCore serves one connection from a thread: it reads the hello line, sends
 * fixed bytes and closes, which is enough for the handshakes that must fail. The event test takes
 * a framed wire from the scripted helpers instead and plays the server through a subscription, its
 * end and the new subscription that follows.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "base/testing/temp.h"
#include "wexel/client.h"
#include "wexel/scripted_core_for_tests.h"

namespace olva::wexel {
namespace {

// A server that reads the hello line and answers with the given bytes, then closes.
class FakeCore {
 public:
  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once, even if the thread has not reached accept yet.
  FakeCore(const std::filesystem::path& path, std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    thread_ = std::thread([this] {
      int peer = ::accept(fd_, nullptr, nullptr);
      if (peer < 0) return;
      char c;
      // One byte at a time, so that reading stops exactly at the newline and heard_ holds the
      // hello line and nothing after it.
      while (::read(peer, &c, 1) == 1) {
        heard_.push_back(c);
        if (c == '\n') break;
      }
      // With an empty answer the peer sees the connection close with no reply at all.
      if (!answer_.empty()) (void)!::write(peer, answer_.data(), answer_.size());
      ::close(peer);
    });
  }
  ~FakeCore() {
    ::shutdown(fd_, SHUT_RDWR);
    // Shutting the listening socket down first wakes an accept that no client ever came to, else
    // this join would wait forever. The descriptor is closed after the join because the thread
    // uses it until then.
    thread_.join();
    ::close(fd_);
  }
  // Written by the thread without a lock. Read it once connect has returned: the answer or the
  // close that ends connect is sent after the line was read.
  const std::string& heard() const { return heard_; }

 private:
  int fd_ = -1;
  std::string answer_;
  std::string heard_;
  std::thread thread_;
};

TEST(WexelHello, FailuresSayWhatWentWrong) {
  base::testing::TempDir dir;
  const std::string good_fields = R"("generation":1,"version":"1","core":{"id":"c","name":"n"},"methods":[],"features":[])";
  struct Case {
    std::string answer;
    std::string error;
  };
  const Case cases[] = {
      {R"({"id":0,"error":{"code":-32000,"message":"not for you","data":{"kind":"denied"}}})" "\n", "not for you"},
      {R"({"id":0,"result":{)" + good_fields + R"(,"framed":false}})" "\n",
       "the core said something that cannot be read in `hello`: the core did not switch to framed mode"},
      {R"({"id":0,"result":{"generation":1,"version":"1","core":["c","n"],"framed":true,"methods":[]}})" "\n",
       "the core said something that cannot be read in `hello`: missing field `features`"},
      {R"({"id":0})" "\n", "the core said something that cannot be read in `hello`: invalid type: null, expected struct Hello"},
      {"{\"id\":0,\n", "the core said something that cannot be read in `hello`: EOF while parsing a value at line 2 column 0"},
      {R"({"id":0,"result":{)", "the connection to the core is closed: it ended during the handshake"},
      {"", "the connection to the core is closed: it ended during the handshake"},
  };
  base::async::Runtime rt(2);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Each case needs its own path, because bind fails where a socket file already exists.
    auto path = dir.path() / ("core" + std::to_string(n++) + ".sock");
    std::optional<std::string> heard;
    {
      // Lives for one case: its destructor joins the thread before the next server starts.
      FakeCore core(path, c.answer);
      auto r = rt.block_on(WexelClient::connect(path));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
      heard = core.heard();
    }
    EXPECT_EQ(*heard, R"({"jsonrpc":"2.0","id":0,"method":"hello","params":{"framed":true,"generation":1}})" "\n");
  }
  auto nobody = rt.block_on(WexelClient::connect(dir.path() / "nobody.sock"));
  ASSERT_FALSE(nobody);
  // The rest of the text is the system's own message, so just the part before it is compared.
  EXPECT_TRUE(nobody.error().to_string().starts_with("no core can be reached at " + (dir.path() / "nobody.sock").string() + ": "))
      << nobody.error().to_string();
}

std::string terminal_json(std::string_view address) {
  return R"({"address":")" + std::string(address) +
         R"(","labels":{},"argv":["sh"],"cwd":"/","state":"live","created_ms":1,"screen":"exact","cols":1,"rows":1})";
}

TEST(WexelClientEvents, TheStreamIsFollowedAgainFromAFreshSnapshotWhenItEnds) {
  std::uint32_t credited = 0;
  std::string resubscribed;
  // The server's side in order: snapshot with t1, one event, the credit for it, the close, then a
  // second snapshot with t2 on another channel.
  auto script = [&](scripted::FakeWire& core) {
    core.send(scripted::kHelloReply);
    std::string method;
    std::uint64_t id = core.read_request_id(&method);
    EXPECT_EQ(method, "events.subscribe");
    core.answer(id, R"("result":{"channel":1,"seq":0,"terminals":[)" + terminal_json("t1") + "]}");
    std::string line = R"({"jsonrpc":"2.0","method":"event","params":{"seq":1,"type":"title","terminal":"t1","data":{"title":"one"}}})" "\n";
    core.send(encode_frame(1, frame_kind::message, line));
    auto credit = core.read_frame();
    ASSERT_TRUE(credit);
    EXPECT_EQ(credit->channel, 1u);
    EXPECT_EQ(credit->kind, frame_kind::credit);
    ASSERT_EQ(credit->payload.size(), 4u);
    // The credit is a little-endian count of 32 bits; its two low bytes are enough here, as the
    // line is far shorter than 65536 bytes.
    credited = std::uint32_t(std::uint8_t(credit->payload[0])) | std::uint32_t(std::uint8_t(credit->payload[1])) << 8;
    // The client gives back the size of the payload, its newline included and the frame header
    // left out.
    EXPECT_EQ(credited, line.size());
    core.send(encode_frame(1, frame_kind::close, ""));
    std::uint64_t again = core.read_request_id(&resubscribed);
    core.answer(again, R"("result":{"channel":2,"seq":5,"terminals":[)" + terminal_json("t2") + "]}");
    while (core.read_frame()) {
    }  // until the client goes
  };
  base::async::Runtime rt(2);
  auto [connection, core] = scripted::handshake_with(rt, script);
  ASSERT_TRUE(connection);
  auto client = rt.block_on(WexelClient::open(std::move(*connection), std::nullopt, "scripted"));
  ASSERT_TRUE(client) << client.error().to_string();
  // The new subscription happens in the background, so this polls for up to 200 times 10 ms, about
  // two seconds.
  for (int i = 0; i < 200 && !(*client)->terminal_record("t2"); ++i) rt.block_on(base::async::sleep(std::chrono::milliseconds(10)));
  EXPECT_EQ(resubscribed, "events.subscribe");
  EXPECT_TRUE((*client)->terminal_record("t2")) << "the new snapshot's terminals";
  EXPECT_FALSE((*client)->terminal_record("t1")) << "replace the old ones";
  auto feed = (*client)->subscribe_events();
  ASSERT_TRUE(feed);
  (*client)->close();
  auto ended = (*client)->subscribe_events();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().to_string(), "the client closed it");
  EXPECT_EQ(rt.block_on(feed->recv()), std::nullopt) << "the feed ends with the client";
  // The script reads until the client goes, so this share is given up before the join.
  client->reset();
  core.join();
}

}  // namespace
}  // namespace olva::wexel
