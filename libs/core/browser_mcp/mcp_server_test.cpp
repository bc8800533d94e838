#include "base/async/task_set.h"
#include "core/browser_mcp/mcp_server.h"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/timer.h"
#include "base/json/write.h"

namespace olva::core::browser_mcp {
namespace {

using base::async::Task;
namespace json = base::json;

/// The session a test talks to: one tool that echoes its argument and one that fails.
ToolSession test_session() {
  ToolSession session{"pane-1", false, {}};
  session.tools.push_back(AgentTool{"echo", "Says its text back", json::Object{{"type", "object"}},
                                    [](json::Value args) -> Task<base::Result<std::string>> {
                                      const json::Value* text = args.find("text");
                                      co_return text && text->is_string() ? text->as_string() : std::string("?");
                                    }});
  session.tools.push_back(
      AgentTool{"broken", "Always fails", json::Value(), [](json::Value) -> Task<base::Result<std::string>> {
                  co_return base::fail(base::ErrorKind::unavailable, "the browser is not open");
                }});
  return session;
}

TEST(McpServer, AnswersEachMessageAsJsonRpcSays) {
  struct Case {
    const char* line;
    const char* answer;  // "" for no answer
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"olva","version":"0.1.124"}}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"olva","version":"0.1.124"}}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping"})", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":3,"result":{"tools":[{"name":"echo","description":"Says its text back","inputSchema":{"type":"object"}},{"name":"broken","description":"Always fails","inputSchema":{"type":"object"}}]}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"hi"}],"isError":false}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"broken"}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"the browser is not open"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"fly"}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Unknown tool: fly"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"Invalid params: a tool name is required"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method not found: resources/list"}})"},
      {R"([1,2])", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: not an object"}})"},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string or an integer"}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":5})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32600,"message":"Invalid Request: method is not a string"}})"},
  };
  auto session = test_session();
  base::async::Runtime runtime(1);
  for (const auto& c : cases) {
    auto answer = runtime.block_on(answer_mcp_message(c.line, session));
    EXPECT_EQ(answer ? json::write(*answer) : std::string(), c.answer) << c.line;
  }
  auto broken = runtime.block_on(answer_mcp_message("{not json", session));
  ASSERT_TRUE(broken);
  EXPECT_EQ(json::write(*broken->find("error")->find("code")), "-32700");
}

TEST(McpServer, ServesAConnectionFromWhatWasAlreadyReadToTheEndLine) {
  namespace asio = boost::asio;
  base::async::Runtime runtime(2);
  auto transcript = runtime.block_on([]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    core::pane::IpcStream server(ex), client(ex);
    asio::local::connect_pair(server, client);
    // The connection loop has already read the start of the first message past "olva-tools".
    core::pane::ToolConnection connection{std::move(server), R"({"jsonrpc":"2.0","id":1,)", "pane-1", false};
    auto outcome = std::make_shared<std::optional<base::Result<void>>>();
    auto serve = [](core::pane::ToolConnection c,
                    std::shared_ptr<std::optional<base::Result<void>>> out) -> Task<void> {
      *out = co_await run_mcp_server(std::move(c));
    };
    base::async::TaskSet tasks;
    tasks.spawn(serve(std::move(connection), outcome));

    std::string input = R"("method":"ping"})" "\r\n";
    input += R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":")" + std::string(kMaxRequestBytes, 'x') + "\"}}\n";
    input += "\n" R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\nolva-tools-end\n";
    input += R"({"jsonrpc":"2.0","id":4,"method":"ping"})" "\n";  // after the end: never read
    boost::system::error_code ec;
    co_await asio::async_write(client, asio::buffer(input), asio::redirect_error(asio::use_awaitable, ec));
    std::string answers;
    for (int i = 0; i < 200 && !outcome->has_value(); ++i) co_await base::async::sleep(std::chrono::milliseconds(10));
    client.shutdown(core::pane::IpcStream::shutdown_send);
    co_await asio::async_read(client, asio::dynamic_buffer(answers), asio::redirect_error(asio::use_awaitable, ec));
    co_return answers + (outcome->has_value() ? (**outcome ? "ended" : (*outcome)->error().to_string()) : "running");
  }());
  EXPECT_EQ(transcript,
            R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n"
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: a request may be at most 1 MiB"}})" "\n"
            R"({"jsonrpc":"2.0","id":3,"result":{}})" "\n"
            "ended");
}

}  // namespace
}  // namespace olva::core::browser_mcp
