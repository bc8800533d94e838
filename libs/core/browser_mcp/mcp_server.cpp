/*
 * Serves agent tools over a line-based JSON-RPC stream. Every entry point builds one session and
 * ends in the same loop, which takes a line, answers it and writes the reply before taking the
 * next; replies therefore keep the order of the requests, and a slow tool holds up those behind
 * it. Failures have three levels: a tool's failure is a normal result marked `isError`, a
 * malformed or unknown request is a JSON-RPC error, and a stream failure ends the loop. Bytes read
 * beyond a line stay in a buffer the loop owns, so several requests may arrive in one read.
 */
#include "core/browser_mcp/mcp_server.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/text.h"
#include "base/version.h"
#include "core/browser_mcp/dispatch.h"
#include "core/browser_mcp/tool_definitions.h"
#include "core/pane/channel/terminal_pane.h"
#include "core/settings/user_settings.h"

namespace olva::core::browser_mcp {

namespace asio = boost::asio;
namespace json = base::json;
using base::async::Task;

namespace {

// The answer for a client that names no protocol version or one not in the list below.
constexpr std::string_view kNewestVersion = "2025-06-18";
constexpr std::array<std::string_view, 3> kKnownVersions = {"2024-11-05", "2025-03-26", "2025-06-18"};

// `id` is null when the request could not be parsed, since its own id is then unknown.
json::Value error_reply(json::Value id, int code, std::string message) {
  return json::Object{{"jsonrpc", "2.0"},
                      {"id", std::move(id)},
                      {"error", json::Object{{"code", code}, {"message", std::move(message)}}}};
}

json::Value result_reply(json::Value id, json::Value result) {
  return json::Object{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", std::move(result)}};
}

// Echoes the protocol version asked for if it is known, else offers the newest: "2025-03-26" gets
// itself back, "2023-01-01" gets "2025-06-18". `version` is set from the constant, not from the
// request's string, so the view doesn't depend on `params`.
json::Value initialize_result(const json::Value& params, bool automation) {
  std::string_view version = kNewestVersion;
  if (const json::Value* asked = params.find("protocolVersion"); asked && asked->is_string())
    for (auto known : kKnownVersions)
      if (asked->as_string() == known) version = known;
  json::Object out{{"protocolVersion", version},
                   {"capabilities", json::Object{{"tools", json::Object{}}}},
                   {"serverInfo", json::Object{{"name", "olva-browser"}, {"version", base::kVersion}}}};
  // Sent with automation on only, because browser_snapshot is not among the tools otherwise.
  if (automation) out.push("instructions", "Take a browser_snapshot before acting on a page, and another to check the result.");
  return out;
}

// Shaped as a tool result rather than a JSON-RPC error, so that the text reaches the agent as the
// tool's output.
json::Value error_result(std::string text) {
  return json::Object{{"content", json::Array{json::Object{{"type", "text"}, {"text", std::move(text)}}}},
                      {"isError", true}};
}

// The pointer leads into `tools` and lasts only as long as that vector; a caller passing a
// temporary may do no more than test it for null.
const json::Value* find_named(const std::vector<json::Value>& tools, std::string_view name) {
  for (const auto& tool : tools)
    if (const json::Value* n = tool.find("name"); n && n->is_string() && n->as_string() == name) return &tool;
  return nullptr;
}

Task<json::Value> call_tool(const json::Value& params, const McpSession& session) {
  const json::Value* name_value = params.find("name");
  std::string name = name_value && name_value->is_string() ? name_value->as_string() : std::string();
  const json::Value* arguments = params.find("arguments");
  // Missing arguments become an empty object. A value of another type is passed on unchanged, and
  // the dispatch answers it with its own message.
  json::Value args = arguments ? *arguments : json::Value(json::Object{});
  // The session's list is the gate: a tool not offered is refused here and doesn't reach the
  // dispatch, even if the dispatch would know its name.
  if (!find_named(session.tools, name)) {
    // Tell a tool that is only switched off from one that does not exist.
    if (find_named(browser_tool_definitions(true), name))
      co_return error_result("Tool " + name +
                             " is not enabled. Browser automation is off by default. Open Olva Settings > Machines, "
                             "open the machine running the agent, choose Automation and enable it, then restart the "
                             "agent.");
    co_return error_result("Olva has no tool named " + name + ".");
  }
  auto outcome = co_await session.dispatch(std::move(args), std::move(name), resolve_tool_pane(session.pane));
  if (!outcome) co_return error_result(outcome.error().message);
  co_return std::move(*outcome);
}

/// One line of at most `allowance` bytes, its line feed kept; none at the end of input. Bytes read
/// past the line stay in `buffer`.
template <class Reader>
Task<base::Result<std::optional<std::string>>> read_limited_line(Reader& stream, std::string& buffer, bool& at_end,
                                                                 std::size_t allowance) {
  // `buffer` is searched before the stream is read, so lines that came together in one read are
  // handed out one by one without waiting for more input.
  for (;;) {
    std::size_t feed = buffer.find('\n');
    // `feed` is an index, so a line of exactly `allowance` bytes, its line feed at `allowance -
    // 1`, still counts as complete.
    if (feed != std::string::npos && feed < allowance) {
      std::string line = buffer.substr(0, feed + 1);
      buffer.erase(0, feed + 1);
      co_return line;
    }
    // Without a line feed in range, a full allowance or the end of input closes the line. A last
    // line lacking its line feed is thus still returned, and nothing is returned once the buffer
    // is empty too.
    if (buffer.size() >= allowance || at_end) {
      if (buffer.empty()) co_return std::nullopt;
      std::size_t n = std::min(buffer.size(), allowance);
      std::string line = buffer.substr(0, n);
      buffer.erase(0, n);
      co_return line;
    }
    std::array<char, 8192> chunk;
    boost::system::error_code ec;
    std::size_t got = co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      // Not a failure yet: the next turn of the loop hands out what is left in `buffer`.
      at_end = true;
    } else if (ec) {
      co_return base::fail(base::Error(base::errno_kind(ec.value()), ec.message(), ec.value()));
    }
    buffer.append(chunk.data(), got);
  }
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\v' || text.back() == '\f'))
    text.remove_suffix(1);
  return text;
}

/// Writes one message as one compact line and waits until it is written.
template <class Writer>
Task<base::Result<void>> write_mcp_message(Writer& stream, const json::Value& message) {
  // `text` has to live in this coroutine until the write is done, since the asio buffer refers to
  // it without owning it.
  std::string text = json::write(message);
  text.push_back('\n');
  boost::system::error_code ec;
  std::size_t n = co_await asio::async_write(stream, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::fail(base::Error(base::errno_kind(ec.value()), ec.message(), ec.value()));
  if (n != text.size()) co_return base::fail(base::ErrorKind::io, "the agent's connection accepted no more bytes");
  co_return base::Result<void>{};
}

/// The serving loop over any reader and writer of the runtime.
template <class Reader, class Writer>
Task<base::Result<void>> serve_mcp_on(Reader& reader, Writer& writer, std::string buffered, const McpSession& session) {
  bool at_end = false;
  for (;;) {
    // One byte more than the limit is allowed so that an overlong line can be told apart: 1048576
    // bytes with the line feed pass, while a result of 1048577 is refused below without reading
    // the rest.
    auto next = OLVA_CO_TRY(co_await read_limited_line(reader, buffered, at_end, kMaxMcpRequest + 1));
    if (!next) co_return base::Result<void>{};
    const std::string& line = *next;
    if (!base::is_valid_utf8(line)) co_return base::fail(base::ErrorKind::parse, "stream did not contain valid UTF-8");
    if (line.size() > kMaxMcpRequest) co_return base::fail(base::ErrorKind::invalid_input, "MCP request exceeds 1 MiB");
    std::string_view text = trim_end(line);
    // Whitespace may follow the end word but not precede it. "olva-tools-end x" is not the end
    // line and is answered as invalid JSON.
    if (line.starts_with(kToolsEndLine) && base::trim_unicode_space(line) == kToolsEndLine) co_return base::Result<void>{};
    if (text.find_first_not_of(" \t") == std::string_view::npos) continue;
    auto reply = co_await answer_mcp_line(line, session);
    // A message without a reply must leave the output untouched, as the client would take any line
    // for an answer.
    if (!reply) continue;
    OLVA_CO_TRY(co_await write_mcp_message(writer, *reply));
  }
}

}  // namespace

std::optional<std::string> resolve_tool_pane(const ServingPane& pane) {
  if (const auto* given = std::get_if<GivenPane>(&pane)) return given->id;
  return std::nullopt;
}

McpSession tool_session(ServingPane pane, bool automation) {
  // The tool list is built once per session, so a change in the available connections shows up in
  // sessions made later. The values follow the field order of McpSession.
  return McpSession{browser_tool_definitions(automation), std::move(pane), automation,
                    [](json::Value arguments, std::string name, std::optional<std::string> serving) {
                      return dispatch_app_control_tool(std::move(arguments), std::move(name), std::move(serving));
                    }};
}

// `line` and `session` are held by reference across the awaited tool call, so the caller has to
// keep both alive until the reply is there.
Task<std::optional<json::Value>> answer_mcp_line(std::string_view line, const McpSession& session) {
  auto parsed = json::parse(line);
  if (!parsed) co_return error_reply(nullptr, -32700, "Invalid JSON");
  const json::Value& message = *parsed;
  if (!message.is_object()) co_return std::nullopt;
  const json::Value* id = message.find("id");
  if (!id) co_return std::nullopt;  // a notification, such as "notifications/initialized"
  const json::Value* method_value = message.find("method");
  // A missing or non-string method becomes the empty string, matches no branch and ends in the
  // unknown method reply.
  std::string method = method_value && method_value->is_string() ? method_value->as_string() : std::string();
  const json::Value* params_value = message.find("params");
  // Parameters that aren't an object, such as an array, count as empty. The copy lives in this
  // coroutine, which `call_tool` relies on while it refers to it.
  const json::Value params = params_value && params_value->is_object() ? *params_value : json::Value(json::Object{});
  if (method == "ping") co_return result_reply(*id, json::Object{});
  if (method == "initialize") co_return result_reply(*id, initialize_result(params, session.automation));
  if (method == "tools/list") {
    json::Array tools(session.tools.begin(), session.tools.end());
    co_return result_reply(*id, json::Object{{"tools", std::move(tools)}});
  }
  if (method == "tools/call") {
    auto result = co_await call_tool(params, session);
    co_return result_reply(*id, std::move(result));
  }
  co_return error_reply(*id, -32601, "Unknown method: " + method);
}

Task<base::Result<void>> serve_mcp(core::pane::IpcStream& stream, std::string buffered, const McpSession& session) {
  co_return co_await serve_mcp_on(stream, stream, std::move(buffered), session);
}

/// Duplicates of both descriptors, so that closing them leaves the process's own ones open.
static base::Result<std::pair<int, int>> duplicate_pair(int input, int output) {
  int in = ::dup(input), out = ::dup(output);
  if (in >= 0 && out >= 0) return std::pair{in, out};
  // Saved before the closes below, which may overwrite `errno`.
  int error = errno;
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return base::fail(base::Error(base::errno_kind(error), std::strerror(error), error));
}

Task<base::Result<void>> serve_mcp_fds(int input, int output, ServingPane pane, bool automation) {
  auto ex = co_await asio::this_coro::executor;
  auto [in, out] = OLVA_CO_TRY(duplicate_pair(input, output));
  // Each stream owns its descriptor and closes it when destroyed, so the two need separate numbers
  // even if `input` and `output` are the same.
  asio::posix::stream_descriptor reader(ex, in), writer(ex, out);
  McpSession session = tool_session(std::move(pane), automation);
  co_return co_await serve_mcp_on(reader, writer, std::string(), session);
}

Task<base::Result<void>> serve_browser_tools() {
  auto own = core::pane::terminal_pane_id();
  ServingPane pane = own ? ServingPane(GivenPane{*own}) : ServingPane(NoPane{});
  // The automation setting is read once at the start; a running server keeps the tools it began
  // with, hence the advice to restart the agent.
  co_return co_await serve_mcp_fds(STDIN_FILENO, STDOUT_FILENO, std::move(pane),
                                   core::cached_user_settings().tools_browser_automation);
}

Task<base::Result<void>> run_mcp_server(core::pane::ToolConnection connection) {
  ServingPane pane = connection.pane_identity.empty() ? ServingPane(NoPane{})
                                                      : ServingPane(GivenPane{connection.pane_identity});
  McpSession session = tool_session(std::move(pane), connection.browser_automation);
  // `connection` was taken by value, so its stream lives in this coroutine for as long as the loop
  // refers to it. The bytes in `buffered` have already left the stream; without them the first
  // request would be lost or cut.
  co_return co_await serve_mcp(connection.stream, std::move(connection.buffered), session);
}

}  // namespace olva::core::browser_mcp
