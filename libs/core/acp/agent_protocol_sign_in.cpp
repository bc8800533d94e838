/*
 * Performs an agent's sign-in by exchanging newline-delimited JSON-RPC messages with a freshly
 * started process. Two reader tasks merge its output and error output into one queue, and
 * send_sign_in_request is the consumer: it writes a request, then works through the queue until
 * the matching answer arrives. Requests must therefore run one after another, since lines that do
 * not match the current one are discarded. The sign-in flow strings these requests together,
 * pausing for the person's answers between them, and returns a typed key once a session has
 * opened.
 */
#include "core/acp/agent_protocol_sign_in.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/text.h"
#include "base/url.h"
#include "base/version.h"
#include "core/acp/agent_command.h"
#include "core/acp/agent_keys.h"
#include "core/acp/sign_in_link.h"
#include "core/agents/builtin_agents.h"

namespace olva::core::acp {

namespace async = base::async;
namespace json = base::json;
using base::ErrorKind;

namespace {

base::Error message(std::string text) { return base::Error(ErrorKind::other, std::move(text)); }

// 8 << 20 is 8,388,608 bytes. It is compared after complete lines have been taken out, so it
// limits one unfinished line and not the total output.
constexpr std::size_t kMaxLine = 8 << 20;

/// Feeds the lines of one output stream into the connection's queue, then its end or failure.
async::Task<void> read_lines(async::Child::Pipe pipe, bool error_output, async::mpsc::Sender<SignInLine> out) {
  std::string pending;
  char buf[8192];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(boost::asio::buffer(buf),
                                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    // Appending comes before the error checks so that bytes delivered together with an end or
    // error are not lost.
    pending.append(buf, n);
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A refused send means nobody receives any more, so the reader stops instead of draining the
      // pipe for nothing.
      if (!out.try_send(SignInLine{error_output, std::move(line), false})) co_return;
    }
    if (ec == boost::asio::error::eof) {
      // A final line without a newline is queued ahead of the end marker, so an answer printed
      // just before exit can still be matched.
      if (!pending.empty()) (void)out.try_send(SignInLine{error_output, std::move(pending), false});
      (void)out.try_send(SignInLine{error_output, std::nullopt, false});
      co_return;
    }
    // End of file was handled above, so what arrives here is a real read error or an overlong
    // line. Either one ends this stream with the failed flag set, which the consumer treats
    // differently from a plain end.
    if (ec || pending.size() > kMaxLine) {
      (void)out.try_send(SignInLine{error_output, std::nullopt, true});
      co_return;
    }
  }
}

async::Task<base::Result<void>> write_agent_line(SignInConnection& connection, const json::Value& value) {
  std::string line = json::write(value) + "\n";
  boost::system::error_code ec;
  // The line is a local of this coroutine, so its bytes stay valid until async_write has sent all
  // of them or failed.
  co_await boost::asio::async_write(*connection.input, boost::asio::buffer(line),
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return base::fail(message("The agent disconnected during authentication"));
  co_return base::Result<void>{};
}

bool is_integer(const json::Value& v, std::int64_t n) {
  // A number may be held as unsigned or signed, so both forms are tried. The n >= 0 test guards
  // the cast: -32000 would otherwise become 18446744073709519616 and could equal a huge unsigned
  // value.
  if (v.is_u64()) return n >= 0 && v.as_u64() == static_cast<std::uint64_t>(n);
  if (v.is_i64()) return v.as_i64() == n;
  return false;
}

}  // namespace

base::Result<SignInConnection> start_sign_in_connection(std::string_view command_line) {
  auto server = read_agent_command(command_line);
  if (!server) return base::fail(message("Could not read the agent's launch command"));
  const auto* stdio = std::get_if<olva::acp::McpServerStdio>(&*server);
  if (!stdio) return base::fail(message("This connection requires an agent running over standard input and output"));
  async::Command command(stdio->command);
  command.args(stdio->args);
  for (const auto& e : stdio->env) command.env(e.name, e.value);
  command.set_stdin(async::Stdio::pipe).set_stdout(async::Stdio::pipe).set_stderr(async::Stdio::pipe);
  auto child = command.spawn();
  if (!child) return base::fail(message("Could not start the agent connection: " + child.error().message));
  SignInConnection connection;
  // All three pipes are checked before any reader is spawned, so an early return leaves no task
  // running.
  if (!child->stdin_pipe()) return base::fail(message("No agent input"));
  if (!child->stdout_pipe()) return base::fail(message("No agent output"));
  if (!child->stderr_pipe()) return base::fail(message("No agent error output"));
  connection.input = std::move(child->stdin_pipe());
  // Both streams share one queue. Order is kept within a stream, but lines of the two streams
  // interleave as they are read, so each one is tagged with its origin. The queue is unbounded, so
  // a reader does not wait for the consumer and the agent's pipes keep draining between requests.
  auto [tx, rx] = async::mpsc::unbounded_channel<SignInLine>();
  connection.lines = std::move(rx);
  connection.readers = std::make_unique<async::TaskSet>();
  connection.readers->spawn(read_lines(std::move(*child->stdout_pipe()), false, tx));
  connection.readers->spawn(read_lines(std::move(*child->stderr_pipe()), true, tx));
  child->stdout_pipe().reset();
  child->stderr_pipe().reset();
  // The child is moved last, after its pipes have been taken out of it.
  connection.child = std::move(*child);
  return connection;
}

std::optional<std::string> find_sign_in_address(std::string_view text) {
  for (std::string_view word : base::split_unicode_space(text)) {
    auto strip = [](char c) { return c == '\'' || c == '"' || c == '<' || c == '>'; };
    while (!word.empty() && strip(word.front())) word.remove_prefix(1);
    while (!word.empty() && strip(word.back())) word.remove_suffix(1);
    auto url = base::parse_url(word);
    // Ordinary words fail to parse and other schemes are passed over. The search goes on after an
    // https address that lacks a parameter, so a documentation link printed before the sign-in
    // page does not hide it.
    if (!url || url->scheme != "https") continue;
    auto redirect = link_query_value(*url, "redirect_uri");
    auto state = link_query_value(*url, "state");
    if (redirect && *redirect && state && *state) return url->href();
  }
  return std::nullopt;
}

async::Task<base::Result<json::Value>> send_sign_in_request(SignInConnection& connection, std::string method,
                                                            json::Value params,
                                                            std::optional<agents::ProgressSender> progress) {
  // Incremented before use, so the first request of a connection has id 1 and later ones never
  // reuse an id still being answered.
  const std::uint64_t id = ++connection.last_id;
  OLVA_CO_TRY(co_await write_agent_line(
      connection, json::Object{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}, {"params", std::move(params)}}));
  for (;;) {
    // The queue may already hold lines printed before this request was sent. They are read here
    // too, so a sign-in address from that time is still passed on when progress is given.
    auto next = co_await connection.lines->recv();
    if (!next) co_return base::fail(message("The agent stopped before the connection completed"));
    if (next->from_error_output) {
      if (next->failed) co_return base::fail(message("Could not read agent sign-in progress"));
      if (!next->line) continue;  // the error output ended: only the output matters now
      if (auto address = find_sign_in_address(*next->line))
        agents::send_sign_in_progress(progress, agents::progress::Callback{std::move(*address)});
      continue;
    }
    if (next->failed) co_return base::fail(message("Could not read the agent connection"));
    // The end of standard output is final even if error output continues, because answers arrive
    // on standard output.
    if (!next->line) co_return base::fail(message("The agent stopped before the connection completed"));
    auto parsed = json::parse(*next->line);
    if (!parsed || !parsed->is_object()) continue;  // a banner, or anything that is not a message
    const json::Value* got_id = parsed->find("id");
    // An id together with a method marks a request from the agent. This has to come before the id
    // comparison, since the agent numbers its own requests and its id 1 may coincide with ours.
    if (got_id && parsed->find("method")) {
      // The agent may be waiting for this reply before it answers us, so it gets a refusal rather
      // than silence. Its id is echoed unchanged, whether number or string, and -32601 is
      // JSON-RPC's "method not found".
      OLVA_CO_TRY(co_await write_agent_line(
          connection, json::Object{{"jsonrpc", "2.0"},
                                   {"id", *got_id},
                                   {"error", json::Object{{"code", -32601},
                                                          {"message", "This connection only supports authentication"}}}}));
      continue;
    }
    // Notifications carry no id and are dropped here, as are answers to other ids. An id sent back
    // as the string "1" does not match the number 1.
    if (!got_id || !got_id->is_u64() || got_id->as_u64() != id) continue;
    if (const json::Value* error = parsed->find("error")) {
      const json::Value* code = error->is_object() ? error->find("code") : nullptr;
      // -32000 gets the message about the account or key; an error with another code, or without a
      // readable one, falls through to the general refusal. The agent's own error text is not
      // passed on.
      if (code && is_integer(*code, -32000))
        co_return base::fail(message("The agent could not authenticate. Check the selected account or API key and try again."));
      co_return base::fail(message("The agent refused the connection. Check its provider configuration and try again."));
    }
    if (const json::Value* result = parsed->find("result")) co_return *result;
    co_return base::fail(message("The agent returned no connection result"));
  }
}

async::Task<base::Result<std::optional<std::string>>> sign_in_over_agent_protocol(
    SignInConnection connection, std::string agent, std::string folder, std::optional<agents::ProgressSender> progress,
    agents::AnswerReceiver& answers) {
  json::Object init{{"protocolVersion", 1},
                    {"clientCapabilities", json::Object{}},
                    {"clientInfo", json::Object{{"name", "olva"}, {"version", std::string(base::kVersion)}}}};
  // A page printed while the agent starts is not one the person asked for.
  json::Value hello = OLVA_CO_TRY(co_await send_sign_in_request(connection, "initialize", std::move(init), std::nullopt));
  // This entry is always offered first, so there is something to choose even when the agent
  // advertises no methods. Choosing it skips authenticate and goes straight to the session check.
  std::vector<agents::AuthChoice> methods{{"olva:configured", "Use existing provider configuration",
                                           "Keep the agent's configured account, API key, or local model endpoint."}};
  const json::Value* advertised = hello.is_object() ? hello.find("authMethods") : nullptr;
  // A value that is not an array is treated as if no methods were advertised, so the sign-in
  // continues with the configured entry alone.
  if (advertised && !advertised->is_array()) advertised = nullptr;
  if (advertised) {
    for (const auto& m : advertised->as_array()) {
      const json::Value* id = m.find("id");
      const json::Value* name = m.find("name");
      // An entry without a string id and name is left out of the choices instead of failing the
      // sign-in; a missing description is allowed.
      if (!id || !id->is_string() || !name || !name->is_string()) continue;
      const json::Value* description = m.find("description");
      methods.push_back({id->as_string(), name->as_string(),
                         description && description->is_string() ? std::optional(description->as_string()) : std::nullopt});
    }
  }
  agents::send_sign_in_progress(progress, agents::progress::Choose{std::move(methods)});
  auto chosen = co_await answers.recv();
  if (!chosen) co_return base::fail(message("Connection cancelled"));
  std::optional<std::string> key;
  if (*chosen != "olva:configured") {
    // The answer is just an id, so the advertised entry is looked up again for its type and _meta.
    // With duplicate ids the first one is used.
    const json::Value* method = nullptr;
    if (advertised)
      for (const auto& m : advertised->as_array())
        if (const json::Value* id = m.find("id"); id && id->is_string() && id->as_string() == *chosen) {
          method = &m;
          break;
        }
    if (!method) co_return base::fail(message("Choose a connection method advertised by this agent"));
    const json::Value* type = method->find("type");
    const json::Value* meta = method->find("_meta");
    // A missing type counts as "agent". A method is turned away when its type is another string,
    // or when _meta contains "terminal-auth" whatever its value: {"type":"agent"} goes on, while
    // the same entry with that key is refused.
    if ((type && type->is_string() && type->as_string() != "agent") || (meta && meta->is_object() && meta->find("terminal-auth"))) {
      // An agent without a built-in row, or whose row has no documentation address, gets the
      // general hint.
      const agents::BuiltinAgent* row = agents::find_builtin_agent(agent);
      std::string guide = row && !row->docs_url.empty() ? std::string(row->docs_url) : "open the agent's setup guide";
      co_return base::fail(message("This method needs the agent's own setup: " + guide));
    }
    json::Object params{{"methodId", *chosen}};
    // The agent and the method must both match before a key is requested. The key is a second
    // answer on the same receiver, so the caller has to send the choice first and the key after
    // it.
    if ((agent == "gemini" || agent == "antigravity-cli") && *chosen == "gemini-api-key") {
      agents::send_sign_in_progress(progress, agents::progress::ApiKey{});
      auto typed = co_await answers.recv();
      if (!typed) co_return base::fail(message("Connection cancelled"));
      // An invalid key returns here, before authenticate is sent. The accepted one is copied into
      // an owned string because it is used both in the request and as the result.
      key = std::string(OLVA_CO_TRY(validate_api_key(*typed)));
      params.insert("_meta", json::Object{{"api-key", *key}});
    }
    OLVA_CO_TRY(co_await send_sign_in_request(connection, "authenticate", std::move(params), progress));
  }
  // This runs for the configured choice as well, where it is the sole test that the provider
  // works. The session result is discarded; what matters is that the agent did not refuse.
  OLVA_CO_TRY(co_await send_sign_in_request(
      connection, "session/new", json::Object{{"cwd", std::move(folder)}, {"mcpServers", json::Array{}}}, progress));
  // Empty unless a key was typed. Since every earlier failure returns an error, a caller receives
  // a key only after the agent has opened a session with it.
  co_return key;
}

}  // namespace olva::core::acp
