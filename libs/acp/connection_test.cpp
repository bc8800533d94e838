/*
 * Runs a Connection against a peer played by the test, with two in-memory queues of text lines in
 * place of real input and output. Each test builds a Wire, spawns serve_connection inside a task
 * scope on one shared runtime, pushes raw JSON-RPC lines into to_conn and checks what arrives on
 * from_conn. The first two tests stop serving by cancelling the scope, while the third drops
 * to_conn to end the input and then checks how the closed connection behaves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "acp/connection.h"
#include "base/async/mpsc.h"
#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/testing/co_assert.h"

namespace olva::acp {
namespace {

using namespace std::chrono_literals;
namespace async = base::async;
namespace json = base::json;
using async::Task;

// Built on first use and shared by the tests here.
async::Runtime& rt() {
  static async::Runtime runtime(2, 2);
  return runtime;
}

/// Lines the test feeds in as the peer.
class QueueSource : public LineSource {
 public:
  explicit QueueSource(async::mpsc::Receiver<std::string> rx) : rx_(std::move(rx)) {}
  Task<std::optional<base::Result<std::string>>> next_line() override {
    auto line = co_await rx_.recv();
    // An empty receive means the sender is gone, so it becomes nullopt, the end of the input, and
    // not an error result. The last test depends on this.
    if (!line) co_return std::nullopt;
    co_return base::Result<std::string>(std::move(*line));
  }

 private:
  async::mpsc::Receiver<std::string> rx_;
};

/// Lines the connection writes, for the test to read as the peer.
class QueueSink : public LineSink {
 public:
  explicit QueueSink(async::mpsc::Sender<std::string> tx) : tx_(std::move(tx)) {}
  // Reports success whatever try_send returns, so the connection never sees a failed write in
  // these tests.
  Task<base::Result<void>> write_line(std::string line) override {
    (void)tx_.try_send(std::move(line));
    co_return base::Result<void>{};
  }

 private:
  async::mpsc::Sender<std::string> tx_;
};

/// A connection served over two queues; the test plays the agent on the other ends.
struct Wire {
  Connection conn;
  async::mpsc::Sender<std::string> to_conn;
  async::mpsc::Receiver<std::string> from_conn;
  QueueSource source;
  QueueSink sink;

  static Wire make() {
    auto [in_tx, in_rx] = async::mpsc::unbounded_channel<std::string>();
    auto [out_tx, out_rx] = async::mpsc::unbounded_channel<std::string>();
    // Aggregate initialization follows the member order: the test keeps the sender of the inbound
    // queue and the receiver of the outbound one, and the adapters take the opposite ends.
    return Wire{Connection(), std::move(in_tx), std::move(out_rx), QueueSource(std::move(in_rx)),
                QueueSink(std::move(out_tx))};
  }
};

Task<json::Value> next_message(async::mpsc::Receiver<std::string>& rx) {
  // There are two layers to check: the outer one is empty when 5 seconds pass, the inner one when
  // the queue has closed. Either throws, so a silent connection fails the test instead of hanging
  // it.
  auto line = co_await async::with_timeout(5s, rx.recv());
  if (!line || !*line) throw std::runtime_error("no message from the connection");
  co_return *json::parse(**line);
}

TEST(AcpConnection, MatchesAnswersToRequestsByIdWhateverTheirOrder) {
  auto wire = Wire::make();
  // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so the
  // closure is named and outlives block_on.
  auto run = [&]() -> Task<void> {
    co_await async::with_task_scope([&](async::TaskScope& scope) -> Task<void> {
      scope.spawn(serve_connection(wire.conn, wire.source, wire.sink));
      std::optional<Answer> first, second;
      auto ask = [](Connection c, std::string m, std::optional<Answer>& out) -> Task<void> {
        out = co_await c.request(std::move(m), json::Object{{"n", 1}});
      };
      scope.spawn(ask(wire.conn, "one", first));
      // Reading the first request before spawning the second fixes which message is which, so id_a
      // belongs to "one" and id_b to "two".
      auto a = co_await next_message(wire.from_conn);
      scope.spawn(ask(wire.conn, "two", second));
      auto b = co_await next_message(wire.from_conn);
      std::string id_a = a.find("id")->as_string(), id_b = b.find("id")->as_string();
      EXPECT_NE(id_a, id_b);
      EXPECT_EQ(json::write(a), R"({"jsonrpc":"2.0","id":")" + id_a + R"(","method":"one","params":{"n":1}})");
      // Answer the second first, the first with an error; answers with other ids are not theirs.
      (void)wire.to_conn.try_send(R"({"jsonrpc":"2.0","id":0,"result":{"stray":true}})");
      (void)wire.to_conn.try_send(R"({"jsonrpc":"2.0","id":")" + id_b + R"(","result":{"ok":true}})");
      (void)wire.to_conn.try_send(R"({"jsonrpc":"2.0","id":")" + id_a +
                                  R"(","error":{"code":-32002,"message":"gone","data":"x"}})");
      // The answers are stored by other tasks, so this polls for at most 200 x 5 ms, about a
      // second, and stops early once both are set.
      for (int i = 0; i < 200 && (!first || !second); ++i) co_await async::sleep(5ms);
      CO_ASSERT_TRUE(first && second);
      // The optional tells whether the request finished; the Answer inside tells whether it
      // succeeded.
      CO_ASSERT_TRUE(!(*first));
      EXPECT_EQ(first->error(), (RpcError{kResourceNotFound, "gone", json::Value("x")}));
      CO_ASSERT_TRUE(*second);
      EXPECT_EQ(json::write(**second), R"({"ok":true})");
      // to_conn is still open, so the serving task would otherwise keep waiting for input.
      scope.cancel();
    });
  };
  rt().block_on(run());
}

TEST(AcpConnection, PassesNotificationsAlongTheChainAndRefusesUnknownRequests) {
  auto wire = Wire::make();
  std::vector<std::string> seen;
  // Returning true claims the notification and ends the chain: "mine" stops here, while "theirs"
  // goes on to the second handler.
  wire.conn.on_notification([&](const std::string& method, const json::Value&) {
    seen.push_back("first:" + method);
    return method == "mine";
  });
  wire.conn.on_notification([&](const std::string& method, const json::Value&) {
    seen.push_back("second:" + method);
    return true;
  });
  wire.conn.on_request([](const std::string& method, const json::Value& params) -> std::optional<Task<Answer>> {
    if (method != "fs/read_text_file") return std::nullopt;
    // Takes the params by value so that the coroutine frame owns them, whatever becomes of the
    // handler's reference.
    auto answer = [](json::Value p) -> Task<Answer> { co_return json::Value(json::Object{{"content", *p.find("path")}}); };
    return answer(params);
  });
  auto run = [&]() -> Task<void> {
    co_await async::with_task_scope([&](async::TaskScope& scope) -> Task<void> {
      scope.spawn(serve_connection(wire.conn, wire.source, wire.sink));
      (void)wire.to_conn.try_send(R"({"jsonrpc":"2.0","method":"mine","params":{}})");
      (void)wire.to_conn.try_send(R"({"jsonrpc":"2.0","method":"theirs"})");
      (void)wire.to_conn.try_send("not json at all");
      (void)wire.to_conn.try_send(R"({"jsonrpc":"2.0","id":"r1","method":"terminal/create","params":{}})");
      (void)wire.to_conn.try_send(R"({"jsonrpc":"2.0","id":7,"method":"fs/read_text_file","params":{"path":"/a"}})");
      // The refusal being the first message out also shows that neither the notifications nor the
      // unparsable line was answered.
      auto refused = co_await next_message(wire.from_conn);
      auto read = co_await next_message(wire.from_conn);
      EXPECT_EQ(json::write(refused),
                R"({"jsonrpc":"2.0","id":"r1","error":{"code":-32601,"message":"Method not found","data":{"method":"terminal/create"}}})");
      // The id comes back in the type it was sent with: the number 7 here, the string "r1" above.
      EXPECT_EQ(json::write(read), R"({"jsonrpc":"2.0","id":7,"result":{"content":"/a"}})");
      scope.cancel();
    });
  };
  rt().block_on(run());
  EXPECT_EQ(seen, (std::vector<std::string>{"first:mine", "first:theirs", "second:theirs"}));
}

TEST(AcpConnection, EndOfInputResolvesWaitingRequestsAndRefusesLaterWork) {
  auto wire = Wire::make();
  auto run = [&]() -> Task<void> {
    // Declared outside the scope because it is checked after the scope has ended.
    std::optional<Answer> waiting;
    co_await async::with_task_scope([&](async::TaskScope& scope) -> Task<void> {
      auto ask = [](Connection c, std::optional<Answer>& out) -> Task<void> { out = co_await c.request("slow", {}); };
      EXPECT_TRUE(wire.conn.spawn([]() -> Task<void> { co_return; }()).has_value());  // not served yet
      scope.spawn(ask(wire.conn, waiting));
      auto served = serve_connection(wire.conn, wire.source, wire.sink);
      auto serving = [](Task<std::expected<void, RpcError>> s, std::optional<std::expected<void, RpcError>>& out) -> Task<void> {
        out = co_await std::move(s);
      };
      std::optional<std::expected<void, RpcError>> ended;
      scope.spawn(serving(std::move(served), ended));
      (void)co_await next_message(wire.from_conn);  // queued before serving started, sent once it did
      { auto gone = std::move(wire.to_conn); }      // the peer's output ends
      // Waits at most 400 x 5 ms, about two seconds, for serving to return.
      for (int i = 0; i < 400 && !ended; ++i) co_await async::sleep(5ms);
      CO_ASSERT_TRUE(ended);
      EXPECT_TRUE(*ended);  // the end of the input is a clean end
    });
    // Nothing cancels the scope here, so the pending request has to be resolved by the end of the
    // input itself.
    CO_ASSERT_TRUE(waiting);
    CO_ASSERT_TRUE(!(*waiting));
    EXPECT_EQ(waiting->error(), connection_closed_error());
    EXPECT_FALSE(wire.conn.is_open());
    EXPECT_FALSE(wire.conn.notify("session/cancel", json::Object{}));
    // A request made after the close resolves to the same error instead of waiting for an answer.
    auto late = co_await wire.conn.request("late", {});
    EXPECT_EQ(late.error(), connection_closed_error());
    EXPECT_TRUE(wire.conn.spawn([]() -> Task<void> { co_return; }()).has_value());  // handed back
  };
  rt().block_on(run());
}

}  // namespace
}  // namespace olva::acp
