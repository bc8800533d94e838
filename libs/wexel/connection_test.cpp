// The framed connection against a core the test speaks for, frame by frame, over a socket pair.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "wexel/connection.h"
#include "wexel/scripted_core_for_tests.h"

namespace olva::wexel {
namespace {

using scripted::FakeWire;
using scripted::handshake_with;
using scripted::kHelloReply;

using base::async::Task;
using base::json::Value;

/// A connection whose core end a script drives.
class ConnectionTest : public ::testing::Test {
 protected:
  // A thread destroyed while joinable ends the process, so the script is always joined here,
  // unless the test body joined it earlier to read what it recorded.
  void TearDown() override {
    if (script_.joinable()) script_.join();
  }

  // Plays the core's side on its own thread and returns the client's end, or null when the
  // handshake failed, which callers must assert before use. The thread is stored before the check
  // so that TearDown joins it on failure too. Call it once per test: assigning over a thread that
  // is still joinable would terminate.
  std::shared_ptr<CoreConnection> open(std::function<void(FakeWire&)> script) {
    auto played = handshake_with(rt_, std::move(script));
    script_ = std::move(played.core);
    EXPECT_TRUE(played.connection) << played.connection.error().to_string();
    return played.connection ? *played.connection : nullptr;
  }

  template <class T>
  T run(Task<T> task) {
    return rt_.block_on(std::move(task));
  }

  base::async::Runtime rt_{2};
  std::thread script_;
};

// Id 2 is waiting while the stray messages arrive, so a loose match on any of them would hand the
// second caller a result of 1 in place of the error it expects.
TEST_F(ConnectionTest, RepliesFindTheirRequestsByIdAndTheRestIsDropped) {
  auto c = open([](FakeWire& core) {
    core.send(kHelloReply);
    std::uint64_t first = core.read_request_id();
    std::uint64_t second = core.read_request_id();
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    // What names no waiting request goes nowhere: the requests keep waiting.
    core.send_message(R"({"jsonrpc":"2.0","id":-1,"result":1})");
    // Neither a string "2" nor the floating-point 2.0 below stands for the integer id 2, though
    // both look equal to it.
    core.send_message(R"({"jsonrpc":"2.0","id":"2","result":1})");
    core.send_message(R"({"jsonrpc":"2.0","id":2.0,"result":1})");
    core.send_message(R"({"jsonrpc":"2.0","id":99,"result":1})");
    core.send_message("not json");
    // The body would answer id 2, but on channel 0 only kind 0 is read as a reply, so this frame
    // and the one of kind 9 after it change nothing.
    core.send(encode_frame(0, frame_kind::close, R"({"id":2,"result":1})"));
    core.send(encode_frame(0, 9, R"({"id":2,"result":1})"));
    core.send_message(R"({"jsonrpc":"2.0","method":"heartbeat"})");
    // The second is answered first; an error wins over a result.
    core.answer(second, R"("result":{"x":1},"error":{"code":-32601,"message":"no such method","data":{"kind":"unknown_method","hint":"h"}})");
    core.answer(first, R"("ignored":true)");
    core.answer(first, R"("result":5)");  // answered already: dropped
    // This read also keeps the two sides in step: the third request is made only after both
    // earlier replies have reached the test body.
    std::uint64_t third = core.read_request_id();
    core.answer(third, R"("result":{"channel":4})");
  });
  ASSERT_TRUE(c);
  // The handle is a parameter and not a capture, so the coroutine's own frame keeps the connection
  // alive while it is suspended.
  auto both = [](std::shared_ptr<CoreConnection> c) -> Task<std::pair<std::expected<Reply, CoreCallError>, std::expected<Reply, CoreCallError>>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto one = c->request("a", Value(), false);
    auto two = c->request("b", Value(base::json::Object{}), false);
    // Both must wait at the same time. The script reads two requests before it answers either, so
    // awaiting one alone would hang. The order matters as well: "a" has to take id 1 and "b" id 2,
    // because the script sends the error to id 2.
    auto [r1, r2] = co_await (std::move(one) && std::move(two));
    co_return std::make_pair(std::move(r1), std::move(r2));
  };
  auto [first, second] = run(both(c));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(first->result.is_null()) << "a reply with neither member has a null result";
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, CoreCallError::Kind::rpc);
  // Code and message come from the error object itself, kind and hint from its "data" member.
  EXPECT_EQ(second.error().rpc, (RpcError{-32601, RpcErrorKind("unknown_method"), "no such method", "h"}));
  EXPECT_EQ(second.error().to_string(), "no such method");
  // A request that wants no stream gets the result as it is; nothing is registered.
  auto third = run(c->request("c", Value(), false));
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->channel);
  EXPECT_EQ(base::json::write(third->result), R"({"channel":4})");
}

// Of the eight channel frames in the burst four become messages: "one", the value 0x0201, an empty
// data message and the end with "last".
TEST_F(ConnectionTest, ChannelsCarryDataValuesAndTheirLastMessage) {
  // Written by the script's thread and read here only after the join, which is what orders the two
  // accesses.
  std::string released;
  auto c = open([&released](FakeWire& core) {
    core.send(kHelloReply);
    std::uint64_t id = core.read_request_id();
    // The reply and the channel's first frames in one write: nothing is lost to the order.
    std::string burst = encode_frame(0, frame_kind::message, R"({"id":)" + std::to_string(id) + R"(,"result":{"channel":4,"seq":0}})");
    encode_frame(burst, 4, frame_kind::message, "one");
    // The length is given because the literal holds zero bytes; without it the string would stop
    // after two. Read little-endian, 01 02 00 00 is 0x0201, or 513.
    encode_frame(burst, 4, frame_kind::word, std::string("\x01\x02\x00\x00", 4));
    encode_frame(burst, 4, frame_kind::word, "abc");   // not 4 bytes: dropped
    encode_frame(burst, 5, frame_kind::message, "x");  // no such channel: dropped
    encode_frame(burst, 4, 1, "abcd");                 // a kind the client does not act on
    // Empty data is still a message and must not be taken for the end of the channel.
    encode_frame(burst, 4, frame_kind::message, "");
    encode_frame(burst, 4, frame_kind::close, "last");
    encode_frame(burst, 4, frame_kind::message, "after");  // the channel has ended
    core.send(burst);
    // A stream-wanting request answered without a channel.
    std::uint64_t bare = core.read_request_id();
    core.answer(bare, R"("result":{"seq":0})");
    // A second stream, released by the client: one close frame, 9 bytes.
    std::uint64_t next = core.read_request_id();
    core.answer(next, R"("result":{"channel":7})");
    // Blocks until the client lets go of channel 7; the frame is then encoded again so that the
    // test can compare its exact bytes.
    auto f = core.read_frame();
    ASSERT_TRUE(f);
    released = encode_frame(f->channel, f->kind, f->payload);
  });
  ASSERT_TRUE(c);
  auto reply = run(c->request("events.subscribe", Value(), true));
  ASSERT_TRUE(reply) << reply.error().to_string();
  auto channel = c->open_reply_channel("events.subscribe", std::move(*reply));
  ASSERT_TRUE(channel);
  // Ends when recv gives none, which follows the end message. The channel is taken by reference,
  // which holds because the caller blocks until the task is done.
  auto drain = [](CoreChannel& ch) -> Task<std::vector<ChannelMessage>> {
    std::vector<ChannelMessage> out;
    while (auto m = co_await ch.recv()) out.push_back(std::move(*m));
    co_return out;
  };
  auto got = run(drain(*channel));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].kind, ChannelMessage::Kind::data);
  EXPECT_EQ(got[0].bytes, "one");
  EXPECT_EQ(got[1].kind, ChannelMessage::Kind::value);
  EXPECT_EQ(got[1].value, 0x0201u);
  EXPECT_EQ(got[2].bytes, "");
  EXPECT_EQ(got[3].kind, ChannelMessage::Kind::end);
  EXPECT_EQ(got[3].bytes, "last");

  auto bare = run(c->request("events.subscribe", Value(), true));
  ASSERT_TRUE(bare);
  // The request itself succeeded; the missing channel shows only when the caller tries to open it.
  auto none = c->open_reply_channel("events.subscribe", std::move(*bare));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "the core said something that cannot be read in `events.subscribe`: the reply names no channel");

  auto second = run(c->request("events.subscribe", Value(), true));
  ASSERT_TRUE(second);
  { auto dropped = c->open_reply_channel("events.subscribe", std::move(*second)); }
  script_.join();
  // Channel 7 in four little-endian bytes, kind 2, then a length of zero.
  EXPECT_EQ(released, std::string("\x07\x00\x00\x00\x02\x00\x00\x00\x00", 9));
}

TEST_F(ConnectionTest, TheFirstEndReasonStaysAndEveryWaiterHearsIt) {
  struct Case {
    std::string tail;  // what the core sends after the hello, then it hangs up
    std::string reason;
  };
  // The first two end on a frame boundary, since "{}" is a whole frame that answers nobody. Five
  // bytes are short of the 9-byte header. In the last, the length bytes 01 00 00 01 make
  // 0x01000001, or 16777217, one over the limit.
  const Case cases[] = {
      {"", "the core closed the connection"},
      {encode_frame(0, frame_kind::message, "{}"), "the core closed the connection"},
      {"\x01\x02\x03\x04\x05", "the connection ended in the middle of a frame"},
      // Refused as soon as the header is in, without waiting for the payload.
      {std::string("\x00\x00\x00\x00\x00\x01\x00\x00\x01", 9),
       "the core broke the protocol: a frame of 16777217 bytes is over the 16777216 byte limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto [connection, core] = handshake_with(rt_, [tail = c.tail](FakeWire& wire) {
      wire.send(kHelloReply);
      // Waiting for the request before sending the tail makes sure it is already in flight when
      // the connection ends, so it fails as unanswered and not as closed.
      wire.read_request_id();
      wire.send(tail);
      // Only the oversized header is 9 bytes long; the other tails are 0, 11 and 5.
      if (tail.size() == 9) std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the verdict comes first
    });
    ASSERT_TRUE(connection);
    auto waiting = rt_.block_on((*connection)->request("doc.get", Value(), false));
    core.join();
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().to_string(),
              "the connection to the core ended before `doc.get` was answered, so it may or may not have happened: " + c.reason);
    (*connection)->close("a later reason");
    EXPECT_EQ((*connection)->end_reason(), c.reason);
    // This one starts after the end and is never sent, so its error says closed, without the doubt
    // about whether it happened.
    auto late = rt_.block_on((*connection)->request("doc.set", Value(), false));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().to_string(), "the connection to the core is closed: " + c.reason);
  }
}

TEST_F(ConnectionTest, ARequestOverTheFrameLimitIsNotSent) {
  auto c = open([](FakeWire& core) {
    core.send(kHelloReply);
    std::string method;
    core.read_request_id(&method);
    EXPECT_EQ(method, "after") << "the oversized request never reached the core";
  });
  ASSERT_TRUE(c);
  // The string alone fills the limit, so its quotes and the rest of the JSON message push the
  // payload over it.
  auto big = run(c->request("doc.set", Value(std::string(kMaxFramePayload, 'x')), false));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, CoreCallError::Kind::request);
  // The prefix fits lengths from 16777217 up to 16777299, so the test doesn't depend on the exact
  // size of the message around the string.
  EXPECT_TRUE(big.error().to_string().starts_with("`doc.set` could not be sent: a frame of 167772")) << big.error().to_string();
  EXPECT_TRUE(big.error().to_string().ends_with(" bytes is over the 16777216 byte limit"));
  // The next request goes out (the script checks); the core then hangs up without an answer.
  auto after = run(c->request("after", Value(), false));
  // Being read by the core shows that the refusal concerned one request and left the connection
  // open.
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, CoreCallError::Kind::unanswered);
}

TEST_F(ConnectionTest, ACallerThatGaveUpOnAStreamHasItClosed) {
  std::optional<Frame> closed;
  auto c = open([&closed](FakeWire& core) {
    core.send(kHelloReply);
    std::uint64_t id = core.read_request_id();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the caller has gone
    core.answer(id, R"("result":{"channel":9})");
    closed = core.read_frame();
  });
  ASSERT_TRUE(c);
  // The caller leaves after 100 ms and the reply comes at about 400 ms, naming channel 9. With
  // nobody left to hold that channel, the client has to close it itself.
  auto given_up = run(base::async::with_timeout(std::chrono::milliseconds(100), c->request("events.subscribe", Value(), true)));
  EXPECT_FALSE(given_up);
  script_.join();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->channel, 9u);
  EXPECT_EQ(closed->kind, frame_kind::close);
  EXPECT_EQ(closed->payload, "");
}

TEST_F(ConnectionTest, SilenceEndsTheConnectionAndAnyBytesKeepItOpen) {
  auto c = open([](FakeWire& core) {
    core.send(kHelloReply);
    // A beat every 300 ms for 2.4 s, then nothing.
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      core.send_message(R"({"jsonrpc":"2.0","method":"heartbeat"})");
    }
    // Keeps the socket open until about 4.9 s, so that the end seen at 4 s comes from the silence
    // and not from a hang-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  });
  ASSERT_TRUE(c);
  c->watch_silence(std::chrono::seconds(1));
  // At 2.2 s more than twice the limit has passed, but no gap between beats was longer than about
  // 300 ms.
  rt_.block_on(base::async::sleep(std::chrono::milliseconds(2200)));
  EXPECT_EQ(c->end_reason(), std::nullopt) << "the beats kept it open";
  // Now at about 4 s: the last beat came near 2.4 s, so the one-second limit ran out near 3.4 s.
  rt_.block_on(base::async::sleep(std::chrono::milliseconds(1800)));
  EXPECT_EQ(c->end_reason(), "nothing arrived for 1 s, not even the core's heartbeat");
}

TEST(WexelHandshake, RefusalsAndUnreadableAnswers) {
  struct Case {
    std::string answer;
    std::string error;
  };
  const std::string fields = R"("generation":1,"version":"1","core":{"id":"c","name":"n"},"methods":[],"features":[])";
  // The accepted answer ends in "\r\n", so a carriage return before the newline is tolerated. It
  // differs from the refused one before it in "framed" as well, which must be true.
  const Case cases[] = {
      {R"({"id":0,"error":null})" "\n", ""},
      {R"({"id":0,"result":{)" + fields + R"(,"framed":false}})" "\n",
       "the core said something that cannot be read in `hello`: the core did not switch to framed mode"},
      {R"({"id":0,"result":{)" + fields + R"(,"framed":true}})" "\r\n", "ok"},
  };
  base::async::Runtime rt(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto [r, core] = handshake_with(rt, [answer = c.answer](FakeWire& wire) { wire.send(answer); });
    // Joined before the assertions, because a failed ASSERT leaves the function and would destroy
    // a joinable thread.
    core.join();
    if (c.error == "ok") {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    // A null "error" member still counts as a refusal and reads as a default RpcError.
    if (c.error.empty()) EXPECT_EQ(r.error().rpc, RpcError{});
  }
}

}  // namespace
}  // namespace olva::wexel
