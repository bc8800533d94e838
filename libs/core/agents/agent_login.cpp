/*
 * Finds an agent's tool, builds the command that runs it under a chosen account, and turns the
 * tool's answer into a sign-in outcome. `check_account_sign_in` drives the rest: it gets a local
 * command from `agent_connection_command`, then reads either Claude's JSON status or the Codex
 * account answer. Error kinds steer the result, since `not_found` and `timed_out` are handled
 * apart from other failures. Problems met on the way become an `unknown` outcome with a reason.
 */
#include "core/agents/agent_login.h"

#include "base/async/timer.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/text.h"
#include "base/version.h"
#include "core/agents/agent_setup.h"
#include "core/agents/builtin_agents.h"
#include "core/agents/codex_account.h"
#include "core/agents/connection_environment.h"
#include "core/agents/connections.h"
#include "core/agents/machine_query.h"
#include "core/common/shell_words.h"
#include "core/agents/program_commands.h"

namespace olva::core::agents {

namespace async = base::async;
namespace json = base::json;
using base::ErrorKind;

namespace {

// Kind `other` keeps these errors apart from `not_found`, which `check_account_sign_in` treats as
// a missing tool.
base::Error message(std::string text) { return base::Error(ErrorKind::other, std::move(text)); }

// 4 << 20 is 4,194,304, the limit given to `wait_with_output`.
constexpr std::size_t kMaxLine = 4 << 20;

// Accepts a null `v`, so lookups can be chained without checks between them. The result points
// into `v` and is valid only while that value lives.
const json::Value* text_member(const json::Value* v, std::string_view key) {
  const json::Value* m = v ? v->find(key) : nullptr;
  return m && m->is_string() ? m : nullptr;
}

SignInOutcome unknown(std::string reason) { return SignInOutcome{LoginState::unknown, std::nullopt, std::move(reason)}; }

// Being signed in without a named account is reported as unknown, because the outcome is meant to
// show which account is in use.
SignInOutcome signed_in_as(const json::Value* email) {
  if (!email) return unknown("The agent did not say which account it uses");
  return SignInOutcome{LoginState::signed_in, email->as_string(), {}};
}

// Spawning and waiting sit in one task so that a single time limit covers both.
async::Task<base::Result<async::Output>> run_for_output(async::Command command) {
  auto child = command.spawn(co_await boost::asio::this_coro::executor);
  if (!child) co_return base::fail(std::move(child.error()));
  co_return co_await child->wait_with_output(kMaxLine);
}

async::Task<SignInOutcome> check_claude(async::Command command) {
  // With no stdin the tool cannot sit waiting for typed input.
  command.set_stdin(async::Stdio::null).set_stdout(async::Stdio::pipe).set_stderr(async::Stdio::pipe);
  auto run = co_await async::with_timeout(kAccountCheckLimit, run_for_output(std::move(command)));
  if (!run && run.error().kind == ErrorKind::timed_out) co_return unknown("Checking the Claude account timed out");
  if (!run) co_return unknown("Could not check the Claude account");
  // A run that ended without an exit code counts as -1, so even `"loggedIn": true` then gives
  // unknown, as success is required here.
  LoginState state = read_agent_login_state(true, run->status.code.value_or(-1), run->stdout_text);
  if (state == LoginState::signed_out) co_return SignInOutcome{LoginState::signed_out, std::nullopt, {}};
  if (state == LoginState::unknown) co_return unknown("Could not check the Claude account");
  auto parsed = json::parse(run->stdout_text);
  co_return signed_in_as(parsed ? text_member(&*parsed, "email") : nullptr);
}

SignInOutcome codex_standing(const json::Value& answer) {
  // `account` may be missing or null; `text_member` copes with the first, and the null check below
  // handles the second.
  const json::Value* account = answer.find("account");
  const json::Value* type = text_member(account, "type");
  if (!type) {
    if (account && !account->is_null()) return unknown("Codex returned an account without its sign-in type");
    // Without an account, only an explicit `false` here means signed in. A missing field, a
    // non-boolean or `true` all end as signed out.
    const json::Value* requires_auth = answer.find("requiresOpenaiAuth");
    if (requires_auth && requires_auth->is_bool() && !requires_auth->as_bool())
      return SignInOutcome{LoginState::signed_in, "Provider manages access", {}};
    return SignInOutcome{LoginState::signed_out, std::nullopt, {}};
  }
  if (type->as_string() == "apiKey") return SignInOutcome{LoginState::signed_in, "API key", {}};
  if (type->as_string() == "chatgpt" || type->as_string() == "chatgptAuthTokens") {
    const json::Value* email = text_member(account, "email");
    return SignInOutcome{LoginState::signed_in, email ? email->as_string() : "ChatGPT account", {}};
  }
  // A sign-in kind this system does not know is shown by its own name.
  return SignInOutcome{LoginState::signed_in, type->as_string(), {}};
}

}  // namespace

std::string missing_agent_tool(std::string_view agent) {
  return "Agent support needs installation or repair. " + std::string(agent) +
         " is not installed or its configured launcher is missing. Install it in Settings \u2192 Agents on this "
         "machine, or repair its configured path.";
}

std::optional<std::filesystem::path> find_agent_tool(std::string_view agent) {
  // These two never reach the catalogue lookup below; their tool comes from the launch override
  // alone.
  if (agent == "claude" || agent == "codex") return agent_launch_override_var(agent);
  const BuiltinAgent* row = find_builtin_agent(agent);
  // The managed agent's own program is this console program, not a tool of its own.
  if (!row || agent == "olva-ai") return std::nullopt;
  return find_program_in_path(row->cli_program);
}

base::Result<async::Command> agent_connection_command(std::string_view agent, std::vector<std::string> args,
                                                      const std::optional<std::string>& connection,
                                                      const std::optional<std::string>& machine) {
  // For another machine only a command line is built. Neither the connection nor the tool is
  // looked up here, so the failures below cannot occur on this path.
  if (machine) {
    // Quoting aside, agent `claude` with `auth status` and connection `work` gives `olva agents
    // exec --connection work claude -- auth status`; without a connection it is just `claude auth
    // status`.
    std::string line = connection ? "olva agents exec --connection " + common::quote_shell_argument(*connection) + " "
                                  : std::string();
    line += common::quote_shell_argument(agent);
    if (connection) line += " --";  // the tool's own words follow
    for (const auto& a : args) line += " " + common::quote_shell_argument(a);
    return console_program_command(*machine, line);
  }
  std::optional<Connection> saved;
  if (connection) {
    // The connection is resolved before the tool is searched for, so an unusable connection is
    // reported even where the tool is missing too.
    saved = OLVA_TRY(match_agent_connection_id(agent, *connection));
    if (is_provider(*saved)) return base::fail(message("This connection uses a saved provider integration"));
  }
  auto tool = find_agent_tool(agent);
  // The kind matters as much as the text: `check_account_sign_in` tests for `not_found`.
  if (!tool) return base::fail(base::Error(ErrorKind::not_found, missing_agent_tool(agent)));
  async::Command command = agent_cli_command({*tool, {}});
  command.args(std::move(args));
  // A failure here must stop the call; otherwise the tool would run without the chosen
  // connection's environment and answer for another account.
  if (saved) OLVA_TRY(apply_connection_environment(command, *saved));
  return command;
}

// A `false` counts whatever the exit code, while `true` can be overruled by it: with
// `need_success` and exit code 1, `false` is signed out but `true` is unknown.
LoginState read_agent_login_state(bool need_success, int exit_code, std::string_view out) {
  auto parsed = json::parse(out);
  const json::Value* logged = parsed ? parsed->find("loggedIn") : nullptr;
  if (!logged || !logged->is_bool()) return LoginState::unknown;
  if (!logged->as_bool()) return LoginState::signed_out;
  return !need_success || exit_code == 0 ? LoginState::signed_in : LoginState::unknown;
}

async::Task<std::optional<SignInOutcome>> check_account_sign_in(std::string agent, std::optional<std::string> connection) {
  if (agent != "claude" && agent != "codex") co_return std::nullopt;
  std::vector<std::string> args = agent == "claude" ? std::vector<std::string>{"auth", "status"}
                                                    : std::vector<std::string>{"app-server"};
  auto command = agent_connection_command(agent, std::move(args), connection);
  if (!command) {
    // No answer at all is given only for the computer's own account. With a saved connection, a
    // missing tool is worth telling, so it becomes unknown with the repair message as its reason.
    if (!connection && command.error().kind == ErrorKind::not_found) co_return std::nullopt;
    co_return unknown(command.error().message);
  }
  if (agent == "claude") co_return co_await check_claude(std::move(*command));
  // The limit covers the whole exchange with the app server, not each message. The command is
  // moved in and cannot be used again afterwards.
  auto answer = co_await async::with_timeout(kAccountCheckLimit, run_codex_account_operation(std::move(*command), codex_op::ReadAccount{}, std::nullopt));
  if (!answer && answer.error().kind == ErrorKind::timed_out) co_return unknown("Checking the Codex account timed out");
  if (!answer) co_return unknown(answer.error().message);
  co_return codex_standing(*answer);
}

}  // namespace olva::core::agents
