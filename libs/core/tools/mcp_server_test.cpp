/*
 * Feeds single JSON-RPC messages to the MCP server's answer function and compares the serialised
 * answers with exact expected text. A small session with one working and one failing tool stands
 * behind the cases, so listing, calling and both outcomes of a call are covered. The comparison is
 * on strings, so a change in key order or wording fails a case even if the JSON means the same.
 */
#include "core/tools/mcp_server.h"

#include <gtest/gtest.h>

#include "base/json/write.h"

namespace olva::core::tools {
namespace {

using base::async::Task;
namespace json = base::json;

/// The session a test talks to: one tool that echoes its argument and one that fails.
ToolSession test_session() {
  ToolSession session{"pane-1", false, {}};
  session.tools.push_back(AgentTool{
      "echo", "Says its text back", json::Object{{"type", "object"}},
      [](json::Value args) -> Task<std::expected<std::string, std::string>> {
        // A missing or non-string argument gives "?" rather than a failure, so the tool itself
        // reports no error.
        const json::Value* text = args.find("text");
        co_return text && text->is_string() ? text->as_string() : std::string("?");
      }});
  // This tool has a null schema, yet the expected listing shows `{"type":"object"}` for it, which
  // pins down the default the server fills in.
  session.tools.push_back(AgentTool{"broken", "Always fails", json::Value(),
                                    [](json::Value) -> Task<std::expected<std::string, std::string>> {
                                      // A tool's own failure is expected as an ordinary result
                                      // with `isError` true, as in the case with id 5. An unknown
                                      // tool name gets a JSON-RPC error instead.
                                      co_return std::unexpected(std::string("the browser is not open"));
                                    }});
  return session;
}

TEST(McpServer, AnswersEachMessageAsJsonRpcSays) {
  // The first initialize case gets the version it asked for back; the second asks for a much older
  // one and is answered with another. Messages that are a notification or a response expect no
  // answer. A usable id is returned with its type kept, while an array message or an object as id
  // is answered with a null id.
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
  // One session serves the whole table, so the cases also show that messages can follow each other
  // on it.
  auto session = test_session();
  base::async::Runtime runtime(1);
  for (const auto& c : cases) {
    // Runs the coroutine to its end on this thread's behalf, so the cases are answered strictly
    // one after another.
    auto answer = runtime.block_on(answer_mcp_message(c.line, session));
    // No answer is mapped to the empty string, which lets one comparison cover both kinds of case.
    // The message is printed on failure to identify the row.
    EXPECT_EQ(answer ? json::write(*answer) : std::string(), c.answer) << c.line;
  }
  // Kept out of the table because only the code is compared here, not the wording; -32700 is
  // JSON-RPC's parse error.
  auto broken = runtime.block_on(answer_mcp_message("{not json", session));
  // Without an answer the dereference below would be invalid, so the test stops here.
  ASSERT_TRUE(broken);
  EXPECT_EQ(json::write(*broken->find("error")->find("code")), "-32700");
}

}  // namespace
}  // namespace olva::core::tools
