#include "core/agents/agent_login.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "base/async/timer.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/text.h"
#include "base/version.h"
#include "core/agents/agent_setup.h"
#include "core/agents/builtin_agents.h"
#include "core/agents/connection_environment.h"
#include "core/agents/connections.h"
#include "core/agents/program_commands.h"

namespace olva::core::agents {

namespace async = base::async;
namespace json = base::json;
using base::ErrorKind;

namespace {

base::Error message(std::string text) { return base::Error(ErrorKind::other, std::move(text)); }

constexpr std::size_t kMaxLine = 4 << 20;

/// Reads newline-ended JSON lines from the app server, bounded per line.
class LineReader {
 public:
  explicit LineReader(async::Child::Pipe& pipe) : pipe_(pipe) {}
  /// The next line, or none at the end of the output.
  async::Task<base::Result<std::optional<std::string>>> next() {
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return std::optional<std::string>(std::move(line));
      }
      if (ended_) {
        if (pending_.empty()) co_return std::optional<std::string>();
        co_return std::optional<std::string>(std::exchange(pending_, {}));
      }
      if (pending_.size() > kMaxLine) co_return base::fail(message("The Codex app server sent a line too long to read"));
      char buf[8192];
      boost::system::error_code ec;
      std::size_t n = co_await pipe_.async_read_some(boost::asio::buffer(buf),
                                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      pending_.append(buf, n);
      if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) ended_ = true;
    }
  }

 private:
  async::Child::Pipe& pipe_;
  std::string pending_;
  bool ended_ = false;
};

async::Task<base::Result<void>> send_line(async::Child::Pipe& pipe, const json::Value& message_value) {
  std::string line = json::write(message_value) + "\n";
  boost::system::error_code ec;
  co_await boost::asio::async_write(pipe, boost::asio::buffer(line), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return base::fail(message("Could not write to the Codex app server: " + ec.message()));
  co_return base::Result<void>{};
}

json::Value request(std::uint64_t id, std::string method, json::Value params) {
  return json::Object{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
}

std::optional<std::uint64_t> id_of(const json::Value& v) {
  const json::Value* id = v.find("id");
  if (!id || !id->is_u64() || v.find("method")) return std::nullopt;  // requests of the server are not answers
  return id->as_u64();
}

const json::Value* text_member(const json::Value* v, std::string_view key) {
  const json::Value* m = v ? v->find(key) : nullptr;
  return m && m->is_string() ? m : nullptr;
}

SignInOutcome unknown(std::string reason) { return SignInOutcome{LoginState::unknown, std::nullopt, std::move(reason)}; }

SignInOutcome signed_in_as(const json::Value* email) {
  if (!email) return unknown("The agent did not say which account it uses");
  return SignInOutcome{LoginState::signed_in, email->as_string(), {}};
}

async::Task<base::Result<async::Output>> run_for_output(async::Command command) {
  auto child = command.spawn(co_await boost::asio::this_coro::executor);
  if (!child) co_return base::fail(std::move(child.error()));
  co_return co_await child->wait_with_output(kMaxLine);
}

async::Task<SignInOutcome> check_claude(async::Command command) {
  command.set_stdin(async::Stdio::null).set_stdout(async::Stdio::pipe).set_stderr(async::Stdio::pipe);
  auto run = co_await async::with_timeout(kAccountCheckLimit, run_for_output(std::move(command)));
  if (!run && run.error().kind == ErrorKind::timed_out) co_return unknown("Checking the Claude account timed out");
  if (!run) co_return unknown("Could not check the Claude account");
  LoginState state = read_agent_login_state(true, run->status.code.value_or(-1), run->stdout_text);
  if (state == LoginState::signed_out) co_return SignInOutcome{LoginState::signed_out, std::nullopt, {}};
  if (state == LoginState::unknown) co_return unknown("Could not check the Claude account");
  auto parsed = json::parse(run->stdout_text);
  co_return signed_in_as(parsed ? text_member(&*parsed, "email") : nullptr);
}

SignInOutcome codex_standing(const json::Value& answer) {
  const json::Value* account = answer.find("account");
  const json::Value* type = text_member(account, "type");
  if (!type) {
    const json::Value* requires_auth = answer.find("requiresOpenaiAuth");
    if (requires_auth && requires_auth->is_bool() && !requires_auth->as_bool())
      return SignInOutcome{LoginState::signed_in, "Provider manages access", {}};
    if (!account || account->is_null()) return SignInOutcome{LoginState::signed_out, std::nullopt, {}};
    return unknown("Codex returned an invalid account");
  }
  if (type->as_string() == "chatgpt" || type->as_string() == "chatgptAuthTokens")
    return signed_in_as(text_member(account, "email"));
  return SignInOutcome{LoginState::signed_in, "Provider manages access", {}};
}

}  // namespace

std::string missing_agent_tool(std::string_view agent) {
  return "Agent support needs installation or repair. " + std::string(agent) +
         " is not installed or its configured launcher is missing. Install it in Settings \u2192 Agents on this "
         "machine, or repair its configured path.";
}

std::optional<std::filesystem::path> find_agent_tool(std::string_view agent) {
  if (agent == "claude" || agent == "codex") return agent_launch_override_var(agent);
  const BuiltinAgent* row = find_builtin_agent(agent);
  // The managed agent's own program is this console program, not a tool of its own.
  if (!row || agent == "olva-ai") return std::nullopt;
  return find_program_in_path(row->cli_program);
}

base::Result<async::Command> agent_connection_command(std::string_view agent, std::vector<std::string> args,
                                                      const std::optional<std::string>& connection) {
  std::optional<Connection> saved;
  if (connection) {
    saved = OLVA_TRY(match_agent_connection_id(agent, *connection));
    if (is_provider(*saved)) return base::fail(message("This connection uses a saved provider integration"));
  }
  auto tool = find_agent_tool(agent);
  if (!tool) return base::fail(base::Error(ErrorKind::not_found, missing_agent_tool(agent)));
  async::Command command = agent_cli_command({*tool, {}});
  command.args(std::move(args));
  if (saved) OLVA_TRY(apply_connection_environment(command, *saved));
  return command;
}

LoginState read_agent_login_state(bool need_success, int exit_code, std::string_view out) {
  auto parsed = json::parse(out);
  const json::Value* logged = parsed ? parsed->find("loggedIn") : nullptr;
  if (!logged || !logged->is_bool()) return LoginState::unknown;
  if (!logged->as_bool()) return LoginState::signed_out;
  return !need_success || exit_code == 0 ? LoginState::signed_in : LoginState::unknown;
}

async::Task<base::Result<json::Value>> run_codex_account_server(async::Command command, CodexAsk ask) {
  command.set_stdin(async::Stdio::pipe).set_stdout(async::Stdio::pipe).set_stderr(async::Stdio::null);
  auto child = command.spawn(co_await boost::asio::this_coro::executor);
  if (!child) co_return base::fail(message("Could not start the Codex app server: " + child.error().message));
  auto& in = *child->stdin_pipe();
  LineReader out(*child->stdout_pipe());
  json::Object client_info{{"name", "olva"}, {"title", "Olva"}, {"version", std::string(base::kVersion)}};
  OLVA_CO_TRY(co_await send_line(in, request(1, "initialize", json::Object{{"clientInfo", std::move(client_info)}})));
  std::optional<json::Value> account;
  bool initialized = false;
  for (;;) {
    auto line = OLVA_CO_TRY(co_await out.next());
    if (!line) co_return base::fail(message("The Codex app server closed before answering"));
    auto parsed = json::parse(*line);
    if (!parsed) continue;  // not a message: the server's own chatter
    auto id = id_of(*parsed);
    if (!id) continue;
    if (const json::Value* error = parsed->find("error")) {
      const json::Value* text = text_member(error, "message");
      std::string why = text ? text->as_string() : json::write(*error);
      if (*id == 3) co_return base::fail(message("Codex could not read usage for this account"));
      co_return base::fail(message("Codex could not read this account: " + why));
    }
    const json::Value* result = parsed->find("result");
    if (!result) continue;
    if (*id == 1 && !initialized) {
      initialized = true;
      OLVA_CO_TRY(co_await send_line(in, json::Object{{"jsonrpc", "2.0"}, {"method", "initialized"}}));
      OLVA_CO_TRY(co_await send_line(in, request(2, "account/read", json::Object{})));
    } else if (*id == 2) {
      if (!result->is_object()) co_return base::fail(message("Codex returned an invalid account"));
      // A signed-out account has no limits to read: its answer alone says so.
      const json::Value* signed_in = result->find("account");
      if (ask == CodexAsk::account || !signed_in || signed_in->is_null()) co_return *result;
      account = *result;
      OLVA_CO_TRY(co_await send_line(in, request(3, "account/rateLimits/read", json::Object{})));
    } else if (*id == 3) {
      if (!account) co_return base::fail(message("Codex returned usage before its account"));
      account->as_object().insert("rateLimits", *result);
      co_return std::move(*account);
    }
  }
}

async::Task<std::optional<SignInOutcome>> check_account_sign_in(std::string agent, std::optional<std::string> connection) {
  if (agent != "claude" && agent != "codex") co_return std::nullopt;
  std::vector<std::string> args = agent == "claude" ? std::vector<std::string>{"auth", "status"}
                                                    : std::vector<std::string>{"app-server"};
  auto command = agent_connection_command(agent, std::move(args), connection);
  if (!command) {
    if (!connection && command.error().kind == ErrorKind::not_found) co_return std::nullopt;
    co_return unknown(command.error().message);
  }
  if (agent == "claude") co_return co_await check_claude(std::move(*command));
  auto answer = co_await async::with_timeout(kAccountCheckLimit, run_codex_account_server(std::move(*command), CodexAsk::account));
  if (!answer && answer.error().kind == ErrorKind::timed_out) co_return unknown("Checking the Codex account timed out");
  if (!answer) co_return unknown(answer.error().message);
  co_return codex_standing(*answer);
}

}  // namespace olva::core::agents
