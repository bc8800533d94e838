#include "core/browser_mcp/mcp_server.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/version.h"
#include "core/pane/channel/line_reader.h"

namespace olva::core::browser_mcp {

namespace asio = boost::asio;
namespace json = base::json;
using base::async::Task;

namespace {

// The protocol revisions this server speaks, newest first; a client asking for another one is
// offered the newest, and may then hang up.
constexpr std::array<std::string_view, 4> kProtocolVersions = {"2025-06-18", "2025-03-26", "2024-11-05",
                                                               "2024-10-07"};

json::Value error_answer(json::Value id, int code, std::string message) {
  return json::Object{{"jsonrpc", "2.0"},
                      {"id", std::move(id)},
                      {"error", json::Object{{"code", code}, {"message", std::move(message)}}}};
}

json::Value result_answer(json::Value id, json::Value result) {
  return json::Object{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", std::move(result)}};
}

json::Value initialize_result(const json::Value* params) {
  std::string version(kProtocolVersions.front());
  if (params && params->is_object()) {
    if (const json::Value* asked = params->find("protocolVersion"); asked && asked->is_string()) {
      for (auto known : kProtocolVersions)
        if (asked->as_string() == known) version = asked->as_string();
    }
  }
  return json::Object{{"protocolVersion", version},
                      {"capabilities", json::Object{{"tools", json::Object{{"listChanged", false}}}}},
                      {"serverInfo", json::Object{{"name", "olva"}, {"version", base::kVersion}}}};
}

json::Value tool_list(const ToolSession& session) {
  json::Array tools;
  for (const auto& tool : session.tools) {
    tools.push_back(json::Object{{"name", tool.name},
                                 {"description", tool.description},
                                 {"inputSchema", tool.input_schema.is_object()
                                                     ? tool.input_schema
                                                     : json::Value(json::Object{{"type", "object"}})}});
  }
  return json::Object{{"tools", std::move(tools)}};
}

json::Value text_result(std::string text, bool is_error) {
  return json::Object{{"content", json::Array{json::Object{{"type", "text"}, {"text", std::move(text)}}}},
                      {"isError", is_error}};
}

}  // namespace

std::vector<AgentTool> session_tools(const std::string& pane_identity, bool browser_automation) {
  // The browser, app and files tools join here as they are built; until then the agent is told
  // of no tools rather than of tools that cannot run.
  (void)pane_identity;
  (void)browser_automation;
  return {};
}

Task<std::optional<json::Value>> answer_mcp_message(std::string_view line, const ToolSession& session) {
  auto parsed = json::parse(line);
  if (!parsed) co_return error_answer(nullptr, -32700, "Parse error: " + parsed.error().to_string());
  const json::Value& message = *parsed;
  if (!message.is_object()) co_return error_answer(nullptr, -32600, "Invalid Request: not an object");
  const json::Value* id = message.find("id");
  const json::Value* method = message.find("method");
  json::Value answer_id = id ? *id : json::Value(nullptr);
  if (!method) {
    // The client's answer to a request of ours; this server asks none.
    if (message.find("result") || message.find("error")) co_return std::nullopt;
    co_return error_answer(std::move(answer_id), -32600, "Invalid Request: no method");
  }
  if (!method->is_string()) co_return error_answer(std::move(answer_id), -32600, "Invalid Request: method is not a string");
  if (!id) co_return std::nullopt;  // a notification ("notifications/initialized", cancellations)
  if (!id->is_string() && !id->is_integer())
    co_return error_answer(nullptr, -32600, "Invalid Request: id must be a string or an integer");

  const std::string& name = method->as_string();
  const json::Value* params = message.find("params");
  if (name == "initialize") co_return result_answer(std::move(answer_id), initialize_result(params));
  if (name == "ping") co_return result_answer(std::move(answer_id), json::Object{});
  if (name == "tools/list") co_return result_answer(std::move(answer_id), tool_list(session));
  if (name == "tools/call") {
    const json::Value* tool_name = params && params->is_object() ? params->find("name") : nullptr;
    if (!tool_name || !tool_name->is_string())
      co_return error_answer(std::move(answer_id), -32602, "Invalid params: a tool name is required");
    for (const auto& tool : session.tools) {
      if (tool.name != tool_name->as_string()) continue;
      const json::Value* arguments = params->find("arguments");
      json::Value args = arguments ? *arguments : json::Value(json::Object{});
      auto pending = tool.call(std::move(args));
      auto outcome = co_await std::move(pending);
      if (!outcome) co_return result_answer(std::move(answer_id), text_result(outcome.error().to_string(), true));
      co_return result_answer(std::move(answer_id), text_result(std::move(*outcome), false));
    }
    co_return error_answer(std::move(answer_id), -32602, "Unknown tool: " + tool_name->as_string());
  }
  co_return error_answer(std::move(answer_id), -32601, "Method not found: " + name);
}

Task<base::Result<void>> run_mcp_server(core::pane::ToolConnection connection) {
  ToolSession session{connection.pane_identity, connection.browser_automation,
                      session_tools(connection.pane_identity, connection.browser_automation)};
  auto& stream = connection.stream;
  core::pane::LineBuffer lines{std::move(connection.buffered)};
  for (;;) {
    auto next = OLVA_CO_TRY(co_await core::pane::read_stream_line(stream, lines, "the agent"));
    if (!next || *next == kToolsEndLine) co_return base::Result<void>{};
    const std::string& line = *next;
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::optional<json::Value> answer;
    if (line.size() > kMaxRequestBytes) {
      answer = error_answer(nullptr, -32600, "Invalid Request: a request may be at most 1 MiB");
    } else {
      answer = co_await answer_mcp_message(line, session);
    }
    if (!answer) continue;
    std::string text = json::write(*answer);
    text.push_back('\n');
    boost::system::error_code ec;
    co_await asio::async_write(stream, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::fail(base::Error(base::errno_kind(ec.value()), ec.message(), ec.value()));
  }
}

}  // namespace olva::core::browser_mcp
