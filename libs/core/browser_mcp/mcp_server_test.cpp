/*
 * Tests the tool server at three depths: single request lines answered in memory, a whole
 * connection over a socket pair, and a run over two pipes. The first two share a session whose
 * dispatch echoes what it was given, so a reply shows which name, arguments and pane were handed
 * on. The pipe run supplies no dispatch and checks the server's own answer. Replies are mostly
 * compared as whole serialized text, so member order and wording count as part of the protocol.
 */
#include "core/browser_mcp/mcp_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "base/json/write.h"
#include "core/browser_mcp/tool_definitions.h"

namespace olva::core::browser_mcp {
namespace {

using base::async::Task;
namespace json = base::json;

/// A session whose dispatch says back what it was handed, and fails for "browser_tabs".
McpSession test_session(bool automation) {
  // The same flag picks the tool list and sets the session's own switch, so the two agree on
  // whether browser actions are on.
  McpSession session{browser_tool_definitions(automation), GivenPane{"pane-1"}, automation, {}};
  // The coroutine captures nothing and takes its parameters by value, so its frame owns them for
  // as long as it is suspended.
  session.dispatch = [](json::Value args, std::string name,
                        std::optional<std::string> pane) -> Task<base::Result<json::Value>> {
    // One failing tool is enough to show that a dispatch error reaches the agent as a result with
    // isError true (id 8 below), not as a protocol error.
    if (name == "browser_tabs") co_return base::fail(base::ErrorKind::unavailable, "no browser");
    // The "-" marks an absent pane, which keeps it distinct from the "pane-1" this session is
    // given.
    co_return json::Value(json::Object{{"name", name}, {"args", std::move(args)}, {"pane", pane.value_or("-")}});
  };
  return session;
}

// A message without an id gets no reply, not even a ping, and neither does an array or a bare
// number. An id of null does count as an id, and an id of any shape comes back as sent. Protocol
// version 2025-03-26 is agreed to, while 1999-01-01 and a version given as a number are answered
// with 2025-06-18. Unknown methods and broken JSON give protocol errors; refused or unknown tools
// give results with isError true.
TEST(McpServer, AnswersEachLineAsTheToolProtocolSays) {
  struct Case {
    const char* line;
    const char* reply;  // "" for none
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{}},"serverInfo":{"name":"olva-browser","version":"0.1.124"}}})"},
      {R"({"id":"a","method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"olva-browser","version":"0.1.124"}}})"},
      {R"({"id":2,"method":"initialize","params":{"protocolVersion":20241105}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"olva-browser","version":"0.1.124"}}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"([{"id":1,"method":"ping"}])", ""},
      {R"(7)", ""},
      {R"({"id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"id":{"x":[1]},"method":"ping"})", R"({"jsonrpc":"2.0","id":{"x":[1]},"result":{}})"},
      {R"({"id":3,"method":"Ping"})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Unknown method: Ping"}})"},
      {R"({"id":4})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Unknown method: "}})"},
      {R"({"id":5,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Unknown method: resources/list"}})"},
      {"{", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Invalid JSON"}})"},
      {R"({"id":1} {"id":2})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Invalid JSON"}})"},
      {R"({"id":6,"method":"tools/call","params":{"name":"olva_login"}})",
       R"({"jsonrpc":"2.0","id":6,"result":{"name":"olva_login","args":{},"pane":"pane-1"}})"},
      {R"({"id":7,"method":"tools/call","params":{"name":"olva_login","arguments":5}})",
       R"({"jsonrpc":"2.0","id":7,"result":{"name":"olva_login","args":5,"pane":"pane-1"}})"},
      {R"({"id":8,"method":"tools/call","params":{"name":"browser_tabs"}})",
       R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text","text":"no browser"}],"isError":true}})"},
      {R"({"id":9,"method":"tools/call","params":{"name":"browser_click"}})",
       R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"Tool browser_click is not enabled. Browser automation is off by default. Open Olva Settings > Machines, open the machine running the agent, choose Automation and enable it, then restart the agent."}],"isError":true}})"},
      {R"({"id":10,"method":"tools/call","params":{"name":"fly"}})",
       R"({"jsonrpc":"2.0","id":10,"result":{"content":[{"type":"text","text":"Olva has no tool named fly."}],"isError":true}})"},
      {R"({"id":11,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":11,"result":{"content":[{"type":"text","text":"Olva has no tool named ."}],"isError":true}})"},
  };
  auto session = test_session(false);
  base::async::Runtime runtime(1);
  for (const auto& c : cases) {
    // One session answers the whole table in order, so state left behind by one line would show in
    // the replies after it.
    auto reply = runtime.block_on(answer_mcp_line(c.line, session));
    // A missing reply becomes an empty string, which is how the table writes "no reply".
    EXPECT_EQ(reply ? json::write(*reply) : std::string(), c.reply) << c.line;
  }
  // With automation on, the reply to initialize adds the instructions, and the action tools run.
  auto on = test_session(true);
  // This initialize has no params at all and must still be answered with a result.
  auto init = runtime.block_on(answer_mcp_line(R"({"id":1,"method":"initialize"})", on));
  EXPECT_EQ(json::write(*init->find("result")->find("instructions")),
            R"("Take a browser_snapshot before acting on a page, and another to check the result.")");
  // The same call got the "not enabled" text as id 9 above; here it reaches the dispatch, and the
  // echoed name proves it.
  auto click = runtime.block_on(answer_mcp_line(R"({"id":2,"method":"tools/call","params":{"name":"browser_click"}})", on));
  EXPECT_EQ(json::write(*click->find("result")->find("name")), R"("browser_click")");
}

/// Runs the server over a socket pair: writes `input` (then closes, unless `keep_open`) and gives
/// what the server wrote followed by how it ended.
std::string transcript(std::string buffered, std::string input, bool keep_open = false) {
  namespace asio = boost::asio;
  base::async::Runtime runtime(2);
  return runtime.block_on([](std::string buffered, std::string input, bool keep_open) -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    core::pane::IpcStream server(ex), client(ex);
    // The pair comes already connected, so no socket path or listener is needed.
    asio::local::connect_pair(server, client);
    // The optional says whether the server has ended, the result inside it how. It is shared
    // because the server task fills it in while this coroutine polls it.
    auto outcome = std::make_shared<std::optional<base::Result<void>>>();
    auto session = std::make_shared<McpSession>(test_session(false));
    // The stream is taken by reference, so `server` has to outlive this task; it is declared
    // before `tasks` and therefore destroyed after it. The session and the outcome are held by
    // shared pointers copied into the frame.
    auto serve = [](core::pane::IpcStream& s, std::string b, std::shared_ptr<McpSession> session,
                    std::shared_ptr<std::optional<base::Result<void>>> out) -> Task<void> {
      *out = co_await serve_mcp(s, std::move(b), *session);
      s.close();
    };
    base::async::TaskSet tasks;
    tasks.spawn(serve(server, std::move(buffered), session, outcome));
    boost::system::error_code ec;
    // The server may stop and close while input is still being sent, as with an oversized line.
    // The write error then lands in `ec` instead of being thrown out of the test.
    co_await asio::async_write(client, asio::buffer(input), asio::redirect_error(asio::use_awaitable, ec));
    // Closing just the sending half gives the server its end of input and leaves the client able
    // to read the replies.
    if (!keep_open) client.shutdown(core::pane::IpcStream::shutdown_send);
    // Waits up to 300 times 10 ms, about 3 seconds. Replies are read after this loop, so a case's
    // replies have to fit in the socket's buffer or the server would stall while writing.
    for (int i = 0; i < 300 && !outcome->has_value(); ++i) co_await base::async::sleep(std::chrono::milliseconds(10));
    std::string replies;
    // This reads until the stream ends. The end itself is reported as an error, which goes to
    // `ec`, and the text read so far stays in `replies`.
    co_await asio::async_read(client, asio::dynamic_buffer(replies), asio::redirect_error(asio::use_awaitable, ec));
    co_return replies + (outcome->has_value() ? (**outcome ? "ended" : (*outcome)->error().message) : "running");
  }(std::move(buffered), std::move(input), keep_open));
}

// A ping comes without a line feed and a pong with one, so each case chooses how its input lines
// end.
std::string ping(int id) { return R"({"id":)" + std::to_string(id) + R"(,"method":"ping"})"; }
std::string pong(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})" "\n"; }

/// A ping line padded with blanks to `size` bytes, its line feed included.
std::string ping_of_size(int id, std::size_t size) {
  std::string line = ping(id);
  // `size` must be at least the ping's length plus one, or the unsigned subtraction wraps. The
  // ping for id 4 is 24 bytes, so a size of 30 adds 5 blanks and then the line feed.
  line.append(size - line.size() - 1, ' ');
  return line + "\n";
}

// `buffered` stands for bytes read before the server took over, and they come before the input:
// two halves of a ping split between them are answered as one request. The size limit counts the
// line feed. After the end line, an oversized line or invalid UTF-8, later requests go unanswered,
// while broken JSON costs just its own line.
TEST(McpServer, ServesAConnectionUntilItsEnd) {
  struct Case {
    const char* what;
    std::string buffered, input;
    std::string expected;
    bool keep_open = false;
  } cases[] = {
      {"empty input", "", "", "ended"},
      {"the end line alone", "", "olva-tools-end\n", "ended"},
      {"the end line with white space after it, the connection still open", "", ping(1) + "\nolva-tools-end \t\r\n" + ping(2) + "\n",
       pong(1) + "ended", true},
      {"the end line followed by a no-break space still ends it", "", "olva-tools-end\u00a0\n" + ping(2) + "\n", "ended"},
      {"the end line after a blank is not the end line", "", " olva-tools-end\n",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Invalid JSON"}})" "\nended"},
      {"blank lines skipped, a last line without a line feed answered", R"({"id":1,)",
       R"("method":"ping"})" "\r\n\n   \n\t\n" + ping(2), pong(1) + pong(2) + "ended"},
      {"a bad line does not end the server", "", "{\n" + ping(3) + "\n",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Invalid JSON"}})" "\n" + pong(3) + "ended"},
      {"a line of exactly the limit is answered", "", ping_of_size(4, kMaxMcpRequest) + ping(5) + "\n",
       pong(4) + pong(5) + "ended"},
      {"one byte more ends the server without a reply", "", ping_of_size(4, kMaxMcpRequest + 1) + ping(5) + "\n",
       "MCP request exceeds 1 MiB"},
      {"text that is not UTF-8 ends the server", "", ping(1) + "\n\xff\xfe\n" + ping(2) + "\n",
       pong(1) + "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(transcript(c.buffered, c.input, c.keep_open), c.expected) << c.what;
}

TEST(McpServer, ServesPipesAsTheBrowserCommandsToolModeDoes) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  std::string requests = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"
                         "\n" R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"olva_context"}})" "\n";
  // Both requests are written before anything reads the pipe, which works because they are far
  // smaller than a pipe's buffer.
  ASSERT_EQ(write(in[1], requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  // Closing the write end gives the server its end of input; otherwise it would wait for a third
  // line and block_on would not return.
  close(in[1]);
  base::async::Runtime runtime(1);
  auto served = runtime.block_on(serve_mcp_fds(in[0], out[1], NoPane{}, false));
  close(in[0]);
  // The test's own write end must be closed before the loop below, since read reports the end of a
  // pipe once no writer is left.
  close(out[1]);
  EXPECT_TRUE(served);
  std::string got;
  char chunk[4096];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
  close(out[0]);
  // Without a pane the context tool still answers its request, with a result marked isError, and
  // the run as a whole counts as a success.
  EXPECT_EQ(got,
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{}},)"
            R"("serverInfo":{"name":"olva-browser","version":"0.1.124"}}})" "\n"
            R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"Use this tool from a Olva conversation"}],"isError":true}})" "\n");
}

}  // namespace
}  // namespace olva::core::browser_mcp
