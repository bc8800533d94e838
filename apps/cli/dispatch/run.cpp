#include "cli/dispatch/run.h"

#include <unistd.h>

#include <type_traits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.h"
#include "base/terminal_text.h"
#include "core/browser_mcp/mcp_server.h"
#include "cli/dispatch/agent_state.h"
#include "cli/dispatch/agent_sign_in_commands.h"
#include "cli/dispatch/agents_commands.h"
#include "cli/dispatch/answered.h"
#include "cli/dispatch/chat_start.h"
#include "cli/dispatch/machine_answers.h"
#include "cli/dispatch/pane_commands.h"
#include "cli/dispatch/notifications_commands.h"

namespace olva::cli::dispatch {

namespace {

template <class T>
void append_path(std::string& out, const T& record) {
  auto add = [&](const Unbuilt& u) {
    for (const auto& p : u.path) out += " " + p;
  };
  if constexpr (requires { record.pending.path; }) add(record.pending);
  else if constexpr (requires { record.command.path; }) add(record.command);
  else if constexpr (requires { record.command->path; }) {
    if (record.command) add(*record.command);
  }
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed standard error changes nothing about the outcome
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string subcommand_of(const Unbuilt& u) { return u.path.empty() ? std::string() : u.path.front(); }

Outcome route_machine(const Machine& args) {
  // `olva machine` alone is `machine look` with watching on, naming no machine.
  std::string label = "machine";
  if (!args.command) label += " look";
  else append_path(label, args);
  return std::unexpected(not_available(label));
}

std::optional<Outcome> route_pane(const Pane& args) {
  std::string sub = subcommand_of(args.command);
  if (sub == "rename" && relaying_from_here()) return std::unexpected(relay_refusal());
  if (sub == "close" && args.pane) return std::nullopt;  // waits on the terminal session
  return std::unexpected(not_available("pane " + sub));
}

// Waits without ever being woken: the process lives on until something outside ends it.
base::async::Task<void> hold_forever() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_at(boost::asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

}  // namespace

namespace {

using AgentsHandler = base::async::Task<Outcome> (*)(std::vector<std::string>);

/// The handler of an `agents` subcommand that has one (each reads its own words); the others answer
/// "not available" at once.
AgentsHandler agents_handler(std::string_view subcommand) {
  static constexpr std::pair<std::string_view, AgentsHandler> kHandlers[] = {
      {"connections", &run_agents_connections}, {"settings", &run_agents_settings},
      {"exec", &run_agents_exec},               {"accounts", &run_agents_accounts},
      {"usage", &run_agents_usage},             {"prepare", &run_agents_prepare},
      {"sign-out", &run_agents_sign_out},       {"connect", &run_agents_connect},
  };
  for (const auto& [name, handler] : kHandlers)
    if (name == subcommand) return handler;
  return nullptr;
}

}  // namespace

std::string command_label(const Commands& command) {
  std::string out = kCommandNames[command.index()];
  std::visit([&](const auto& record) { append_path(out, record); }, command);
  return out;
}

std::optional<Outcome> answer_at_once(const Commands& command) {
  if (auto* r = std::get_if<Runtime>(&command)) return runtime_answer_at_once(*r);
  if (auto* g = std::get_if<Guide>(&command)) return run_guide(*g);
  if (std::holds_alternative<Log>(command)) return run_log();
  if (std::holds_alternative<session::Ls>(command)) {
    if (relaying_from_here()) return std::unexpected(relay_refusal());
    return std::unexpected(not_available("ls"));
  }
  if (auto* i = std::get_if<Intercept>(&command)) {
    if (relaying_from_here()) return std::unexpected(relay_refusal());
    [[maybe_unused]] InterceptInputs inputs = intercept_inputs(*i);
    return std::unexpected(not_available("intercept"));
  }
  if (auto* a = std::get_if<Agents>(&command); a && a->command && agents_handler(subcommand_of(*a->command)))
    return std::nullopt;
  if (auto* b = std::get_if<BrowserArgs>(&command); b && b->mcp) return std::nullopt;
  if (auto* n = std::get_if<Notifications>(&command)) {
    const std::string sub = subcommand_of(n->command);
    if (sub == "source") return run_notifications_source(n->socket);
    if (sub == "status") return run_notifications_status(n->socket);
    if (sub == "install") return run_notifications_install();
    if (sub == "run") return std::nullopt;
  }
  if (auto* m = std::get_if<Machine>(&command)) return route_machine(*m);
  if (auto* p = std::get_if<Pane>(&command)) return route_pane(*p);
  return std::unexpected(not_available(command_label(command)));
}

base::async::Task<Outcome> route_command(Commands command) {
  // Only the chosen command's state exists while it runs: each branch holds just its own record.
  if (auto answer = answer_at_once(command)) co_return std::move(*answer);
  if (auto* r = std::get_if<Runtime>(&command)) co_return co_await run_runtime_command(*r);
  if (auto* a = std::get_if<Agents>(&command); a && a->command)
    if (auto handler = agents_handler(subcommand_of(*a->command))) co_return co_await handler(a->command->words);
  if (auto* b = std::get_if<BrowserArgs>(&command); b && b->mcp) co_return co_await core::browser_mcp::serve_browser_tools();
  if (auto* n = std::get_if<Notifications>(&command); n && subcommand_of(n->command) == "run")
    co_return co_await run_notifications_publisher(n->command.words);
  if (auto* p = std::get_if<Pane>(&command); p && subcommand_of(p->command) == "close")
    co_return co_await run_pane_close(*p->pane);
  co_return std::unexpected(not_available(command_label(command)));  // not reached: answered at once
}

void report_command_failure(const CommandError& error) {
  OLVA_WARN("olva", "command failed", {"error", debug_form(error)});
  const std::string alternate = alternate_form(error);
  // The failure's text may carry names and words from outside: the terminal gets them escaped.
  write_stderr("olva: " + base::terminal_text(alternate, true) + "\n");
  write_stderr(failure_hint(alternate));
}

std::optional<int> run_at_once(const Cli& cli) {
  if (!cli.command) return std::nullopt;
  // A report of what an agent is doing is registered only while a command runs: none is there yet,
  // so nothing is left to take back from the terminal afterwards.
  auto outcome = answer_at_once(*cli.command);
  if (!outcome) return std::nullopt;
  if (*outcome) return 0;
  report_command_failure(outcome->error());
  return 1;
}

base::async::Task<int> run_command(Cli cli, std::atomic<bool>& handed_over) {
  Outcome outcome;
  if (cli.command) {
    Commands command = std::move(*cli.command);
    cli.command.reset();
    outcome = co_await route_command(std::move(command));
  } else {
    outcome = co_await start_chat(cli);
  }
  co_await clear_agent_state();
  // Relaxed suffices: the mark only goes from false to true, and is read after the command ended.
  if (handed_over.load(std::memory_order_relaxed)) co_await hold_forever();
  // A program run in the foreground (`agents exec`) hands its exit code on.
  if (outcome) co_return requested_exit_code().value_or(0);
  report_command_failure(outcome.error());
  co_return 1;
}

}  // namespace olva::cli::dispatch
