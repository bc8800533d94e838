/*
 * Runs agents' programs in the foreground and answers account, usage and preparation requests
 * about them. The functions that take words parse what follows the subcommand and pass typed
 * arguments to a sibling that does the work. For a run, prepare_agent_exec turns a name, an
 * optional connection and extra arguments into a command, and run_to_exit starts it, lends it the
 * terminal and waits. The child's exit status goes into g_exit_code rather than the Outcome, so a
 * caller reads requested_exit_code after the task has ended. A failure to prepare, start or wait
 * comes back as a CommandError and leaves that code untouched.
 */
#include "cli/dispatch/agents_commands.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "base/json/write.h"
#include "base/paths.h"
#include "base/terminal_text.h"
#include "cli/dispatch/answered.h"
#include "client/client_error.h"
#include "core/acp/agent_command.h"
#include "core/agents/adapter_check.h"
#include "core/agents/agent_accounts.h"
#include "core/agents/agent_login.h"
#include "core/agents/agent_runtime.h"
#include "core/agents/agent_setup.h"
#include "core/agents/builtin_agents.h"
#include "core/agents/connection_environment.h"
#include "core/agents/connections.h"
#include "core/agents/program_commands.h"
#include "core/agents/runtime_agent.h"
#include "core/agents/usage_reading.h"
#include "base/async/timer.h"
#include "core/settings/cached_config.h"

namespace olva::cli::dispatch {

namespace agents = core::agents;
namespace async = base::async;
namespace fs = std::filesystem;

namespace {

CommandError fail_with(std::string text) { return CommandError(base::ErrorKind::other, std::move(text)); }
CommandError usage(std::string text) { return CommandError(base::ErrorKind::invalid_input, std::move(text)); }

// Stays at -1 until a program has finished. Zero is a real request, so only a negative value can
// mean that none was made.
std::atomic<int> g_exit_code{-1};

/// Hands the terminal to a foreground child's process group while it runs, and takes it back.
class TerminalHandover {
 public:
  explicit TerminalHandover(pid_t group) {
    // With standard input redirected, or with this process in the background, active_ stays false
    // and the terminal remains with whoever holds it.
    if (!::isatty(0) || ::tcgetpgrp(0) != ::getpgrp()) return;
    // Taking the terminal back from a background group would stop this process without this.
    old_ = std::signal(SIGTTOU, SIG_IGN);
    // When the handover fails the signal setting is put back here, because the destructor does
    // nothing for an inactive object.
    active_ = ::tcsetpgrp(0, group) == 0;
    if (!active_) std::signal(SIGTTOU, old_);
  }
  ~TerminalHandover() {
    if (!active_) return;
    ::tcsetpgrp(0, ::getpgrp());
    // Restored only after the terminal is back: during tcsetpgrp this process is still in a
    // background group, and the default SIGTTOU action would stop it.
    std::signal(SIGTTOU, old_);
  }
  // A copy would take the terminal back a second time, possibly while the child still needs it.
  TerminalHandover(const TerminalHandover&) = delete;
  TerminalHandover& operator=(const TerminalHandover&) = delete;

 private:
  bool active_ = false;
  void (*old_)(int) = SIG_DFL;
};

base::Result<std::string> configured_agent_command(const std::string& name) {
  // Settings that cannot be read count as empty text, so the name is still resolved, against an
  // empty configuration.
  auto text = core::read_settings_file(core::user_config_path());
  auto configured = agents::agents_table_of(text ? *text : std::string());
  auto launch = agents::resolve_agent_name(name, configured);
  if (!launch) return base::fail(fail_with("Unknown agent: " + name));
  return launch->command_line;
}

/// The adapter's own command, or any other protocol program as its launch command names it.
base::Result<async::Command> adapter_command(const std::string& name) {
  auto line = OLVA_TRY(configured_agent_command(name));
  auto server = core::acp::read_agent_command(line);
  if (!server) return base::fail(fail_with("Invalid agent launch command"));
  // A launch command can also describe a server that is not a local process. Only the stdio form
  // names a program to start, so the others are refused.
  auto* stdio = std::get_if<olva::acp::McpServerStdio>(&*server);
  if (!stdio) return base::fail(fail_with("An agent must run as a process"));
  const std::string file = fs::path(stdio->command).filename().string();
  // Decides between two ways to start: a file name that has a tool variable runs as an installed
  // adapter together with the tool it drives, and any other program runs with the arguments
  // written in its launch command.
  auto variable = agents::adapter_tool_variable(file);
  std::optional<async::Command> command;
  if (variable) {
    std::optional<std::string> override_value;
    // Without a break, the last entry wins when the variable is listed twice.
    for (const auto& e : stdio->env)
      if (e.name == *variable) override_value = e.value;
    std::optional<fs::path> tool;
    const std::string agent = file == "codex-acp" ? "codex" : "claude";
    // A value set in the launch command is looked up along the agent search path. An empty value
    // counts as not set and falls through to the agent's launch override.
    if (override_value && !override_value->empty())
      tool = agents::find_program_in_dirs(*override_value, agents::agent_program_search_path());
    else
      tool = agents::agent_launch_override_var(agent);
    auto installed = agents::find_installed_adapter(file);
    // Both halves are needed, so a missing tool and a missing adapter give the same message.
    if (!tool || !installed) return base::fail(fail_with("Agent support needs installation or repair."));
    command = OLVA_TRY(agents::managed_adapter_command(installed->command, file, *tool));
  } else {
    command.emplace(stdio->command);
    command->args(stdio->args);
  }
  // The tool variable is held back because its value has already served to choose the tool. Other
  // entries are passed on, and without a tool variable the whole list is.
  for (const auto& e : stdio->env)
    if (!variable || e.name != *variable) command->env(e.name, e.value);
  return std::move(*command);
}

// Does not go through configured_agent_command, so unlike adapter_command it takes no launch line
// from there. The caller appends the user's arguments.
base::Result<async::Command> own_tool_command(const std::string& name) {
  auto tool = agents::find_agent_tool(name);
  if (!tool) return base::fail(fail_with(agents::missing_agent_tool(name)));
  return agents::agent_cli_command({*tool, {}});
}

// Reading a provider integration's saved credential needs the signed-in account's vaults, which
// this build cannot open: the run stops as a computer that is not signed in does.
base::Result<agents::AgentCredentials> provider_credentials(const agents::Connection&) {
  return base::fail(fail_with(client::ClientError::not_signed_in().describe()));
}

// The terminal is lent after the spawn because the child's id is needed as the process group,
// which relies on the child leading a group of its own. The handover object lives until the wait
// is over, so the terminal comes back on success and on failure alike.
async::Task<base::Result<async::ExitStatus>> run_foreground(async::Command command) {
  auto child = command.spawn(co_await boost::asio::this_coro::executor);
  if (!child) co_return base::fail(std::move(child.error()));
  TerminalHandover terminal(child->id());
  co_return co_await child->wait();
}

}  // namespace

void request_exit_code(int code) { g_exit_code.store(code); }
std::optional<int> requested_exit_code() {
  int code = g_exit_code.load();
  if (code < 0) return std::nullopt;
  return code;
}

// Unknown options are kept as positionals so that they reach the agent: "claude --cwd /tmp -p hi"
// gives the name claude, the folder /tmp and the arguments -p and hi. The options recognised here
// are taken anywhere before "--", so an agent's own --cwd must follow it. A repeated option keeps
// its last value.
base::Result<AgentExecArgs> read_agent_exec_words(const std::vector<std::string>& words) {
  AgentExecArgs out;
  bool positional_only = false;
  std::vector<std::string> positionals;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Accepts "--cwd=/tmp" and "--cwd /tmp". The second form advances the loop's index, so the
    // value is not read again as a positional. "--cwd=" gives an empty value, not an error.
    auto value = [&](std::string_view option) -> base::Result<std::string> {
      if (w.size() > option.size() && w.starts_with(option) && w[option.size()] == '=') return w.substr(option.size() + 1);
      if (i + 1 >= words.size()) return base::fail(usage("a value is required for '" + std::string(option) + " <VALUE>'"));
      return words[++i];
    };
    if (positional_only) positionals.push_back(w);
    else if (w == "--") positional_only = true;
    else if (w == "--adapter") out.adapter = true;
    else if (w == "--connection" || w.starts_with("--connection=")) out.connection = OLVA_TRY(value("--connection"));
    else if (w == "--cwd" || w.starts_with("--cwd=")) out.cwd = OLVA_TRY(value("--cwd"));
    else positionals.push_back(w);
  }
  // "--" is not itself a positional, so a line holding only that word also ends here.
  if (positionals.empty()) return base::fail(usage("Name the agent to run: olva agents exec <name>"));
  out.name = positionals.front();
  out.args.assign(positionals.begin() + 1, positionals.end());
  return out;
}

async::Task<base::Result<async::Command>> prepare_agent_exec(AgentExecArgs args) {
  std::optional<agents::Connection> connection;
  if (args.connection) {
    connection = OLVA_CO_TRY(co_await async::blocking(
        [](std::string agent, std::string id) { return agents::match_agent_connection_id(agent, id); }, args.name,
        *args.connection));
    // The folder only serves this check: the agent starts in the console program's own folder.
    std::error_code ec;
    fs::path folder = args.cwd ? fs::path(*args.cwd) : fs::current_path(ec);
    // Only a failed current_path sets the error; with a folder given, ec stays clear.
    if (ec) co_return base::fail(fail_with(ec.message()));
    if (auto finding = agents::check_claude_account_settings(*connection, folder)) co_return base::fail(fail_with(*finding));
  }
  async::Command command = OLVA_CO_TRY(args.adapter ? adapter_command(args.name) : own_tool_command(args.name));
  command.args(args.args);
  // Without a connection the command keeps the environment it was built with, and the steps below
  // do not apply.
  if (!connection) co_return command;
  OLVA_CO_TRY(agents::apply_connection_environment(command, *connection));
  // A provider connection ends the preparation here, before anything is started, because
  // provider_credentials only ever returns the not-signed-in failure.
  if (agents::is_provider(*connection)) {
    auto credentials = OLVA_CO_TRY(provider_credentials(*connection));
    OLVA_CO_TRY(agents::apply_provider_credentials(command, *connection, credentials));
  }
  if (!args.adapter) agents::add_codex_subscription_overrides(command, *connection);
  co_return command;
}

async::Task<Outcome> run_to_exit(async::Command command) {
  // Copied first because the command is moved into run_foreground, and the failure messages below
  // still need the program's name.
  const std::string program = command.program();
  auto status = co_await run_foreground(std::move(command));
  if (!status) {
    const std::string name = fs::path(program).filename().string();
    if (status.error().kind == base::ErrorKind::not_found && (name == "claude" || name == "codex"))
      co_return std::unexpected(fail_with(agents::missing_agent_tool(name)));
    co_return std::unexpected(fail_with(core::acp::lookup_program_with_hint(program, status.error())));
  }
  // A program ended by a signal ends the console program as a shell reports it.
  request_exit_code(status->code ? (*status->code & 0xff) : 128 + status->signal.value_or(0));
  // A child that exits with a non-zero code is still a successful Outcome; the code travels
  // separately. Exit code 3 is stored as 3, and an end by signal 9 as 128 + 9 = 137. The 0xff mask
  // keeps an exit code from 0 to 255, so it cannot be mistaken for the -1 marker.
  co_return Outcome{};
}

async::Task<Outcome> run_agent_exec(AgentExecArgs args) {
  auto command = OLVA_CO_TRY(co_await prepare_agent_exec(std::move(args)));
  co_return co_await run_to_exit(std::move(command));
}

async::Task<Outcome> run_agents_exec(std::vector<std::string> words) {
  co_return co_await run_agent_exec(OLVA_CO_TRY(read_agent_exec_words(words)));
}

async::Task<Outcome> run_agents_accounts(std::vector<std::string> words) {
  bool json = false;
  std::optional<std::string> agent;
  // The flag may stand before or after the agent. The first other word is the agent and a second
  // one is a usage error.
  for (const auto& w : words) {
    if (w == "--json") json = true;
    else if (!agent) agent = w;
    else co_return std::unexpected(usage("Use olva agents accounts <agent> [--json]"));
  }
  if (!agent) co_return std::unexpected(usage("Name the agent whose accounts to list: olva agents accounts <agent>"));
  co_return co_await run_agent_accounts(std::move(*agent), json);
}

async::Task<Outcome> run_agent_accounts(std::string agent, bool json) {
  auto rows = OLVA_CO_TRY(co_await agents::read_agent_accounts(agent, std::nullopt));
  if (json) co_return print(base::json::write(rows) + "\n");
  std::string out;
  for (const auto& row : rows) {
    // Falls back from the account's name to its connection id, then to a fixed label, so a row is
    // never left without a name.
    std::string name = row.name.empty() ? (row.connection ? *row.connection : "Existing account") : row.name;
    // The cast hands std::visit the underlying variant. The last branch takes every remaining
    // alternative and needs a reason member, so a new one without it fails to compile.
    std::string standing = std::visit(
        [](const auto& s) -> std::string {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, agents::SignedIn>) return "signed in";
          else if constexpr (std::is_same_v<S, agents::SignedOut>) return "signed out";
          else if constexpr (std::is_same_v<S, agents::Provider>) return "provider connection";
          else return "unknown: " + s.reason;
        },
        static_cast<const agents::Standing::variant&>(row.standing));
    out += base::terminal_text(name + (row.connection ? " (" + *row.connection + ")" : std::string()) + ": " + standing) +
           "\n";
  }
  co_return print(out);
}

namespace {
// Drops the prepared launch command, since setup_agent_cli is given this function only for its
// success or failure.
async::Task<base::Result<void>> ensure_system_support(std::string adapter) {
  OLVA_CO_TRY(co_await agents::prepared_adapter_launch(std::move(adapter)));
  co_return base::Result<void>{};
}
}  // namespace

async::Task<Outcome> run_agents_prepare(std::vector<std::string> words) {
  if (words.size() != 1) co_return std::unexpected(usage("Name the agent to prepare: olva agents prepare <agent>"));
  co_return co_await run_agent_prepare(std::move(words.front()));
}

async::Task<Outcome> run_agent_prepare(std::string agent) {
  // Progress goes to descriptor 2, keeping standard output free for results. The loop continues
  // after a partial write.
  auto progress = [](std::string_view line) {
    std::string text = base::terminal_text(line) + "\n";
    for (std::string_view rest = text; !rest.empty();) {
      ssize_t n = ::write(2, rest.data(), rest.size());
      if (n <= 0) return;  // progress that cannot be shown changes nothing
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  co_return co_await agents::setup_agent_cli(std::move(agent), progress, &ensure_system_support);
}

async::Task<Outcome> run_runtime_agent(std::string id) {
  // Answered before any adapter is looked up, so this id never reaches prepared_adapter_launch.
  if (id == "olva-ai") {
    // This build finds no signed-in account session to pay with, so the run stops where an
    // unsigned computer does.
    co_return std::unexpected(fail_with(
        "Connect your Olva account to use Olva AI on this machine. Your conversation will continue after you approve "
        "access."));
  }
  auto command = OLVA_CO_TRY(co_await agents::prepared_adapter_launch(id));
  co_return co_await run_to_exit(std::move(command));
}

std::string usage_text(const agents::UsageSnapshot& snapshot) {
  namespace av = agents::availability;
  std::string out;
  // The identity holds one alternative at a time, so at most one of these two blocks adds a line,
  // and an account without an email adds none.
  if (snapshot.identity)
    if (const auto* who = std::get_if<agents::identity::Anthropic>(&*snapshot.identity); who && who->email)
      out += *who->email + "\n";
  if (snapshot.identity)
    if (const auto* who = std::get_if<agents::identity::Chatgpt>(&*snapshot.identity); who && who->email)
      out += *who->email + "\n";
  if (const auto* r = std::get_if<av::Reported>(&snapshot.availability)) {
    for (const auto& w : r->windows) {
      char percent[32];
      // Rounds to a whole number: 42.4 is shown as "42%".
      std::snprintf(percent, sizeof percent, "%.0f%%", w.used_percent);
      out += w.label + ": " + percent + " used\n";
    }
  } else if (const auto* u = std::get_if<av::Unsupported>(&snapshot.availability)) {
    out += u->reason + "\n";
  } else {
    out += "Signed out\n";
  }
  if (snapshot.stale && snapshot.error) out += "Not current: " + *snapshot.error + "\n";
  return base::terminal_text(out, true);
}

async::Task<Outcome> run_agents_usage(std::vector<std::string> words) {
  bool json = false;
  std::optional<std::string> agent, connection;
  // Walks by index because --connection consumes the following word. The 13 below is the length of
  // "--connection=", so what remains is the id.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--json") json = true;
    else if (words[i] == "--connection" && i + 1 < words.size()) connection = words[++i];
    else if (words[i].starts_with("--connection=")) connection = words[i].substr(13);
    else if (!agent) agent = words[i];
    else co_return std::unexpected(usage("Use olva agents usage <agent> [--connection <id>] [--json]"));
  }
  if (!agent) co_return std::unexpected(usage("Name the agent whose usage to read: olva agents usage <agent>"));
  co_return co_await run_agent_usage(std::move(*agent), std::move(connection), json);
}

async::Task<Outcome> run_agent_usage(std::string agent, std::optional<std::string> connection, bool json) {
  auto print_snapshot = [json](const agents::UsageSnapshot& snapshot) {
    return json ? print(base::json::write(snapshot) + "\n") : print(usage_text(snapshot));
  };
  // A reading that can be reused is printed at once, without starting a new one or its time limit.
  if (auto reused = agents::reused_agent_usage(agent, connection, std::nullopt)) co_return print_snapshot(*reused);
  auto fresh = co_await async::with_timeout(std::chrono::seconds(20),
                                            agents::read_subscription_usage(agent, connection, std::nullopt));
  // Only the wording of a timeout changes; it stays a failure and goes through
  // settle_usage_reading like any other.
  if (!fresh && fresh.error().kind == base::ErrorKind::timed_out)
    fresh = base::fail(fail_with("Reading subscription usage timed out"));
  // Taken before fresh is moved into the call below, after which its state can no longer be relied
  // on.
  const bool fresh_read = fresh.has_value();
  auto snapshot = OLVA_CO_TRY(co_await async::blocking(&agents::settle_usage_reading, agent, connection,
                                                       std::optional<std::string>(), std::move(fresh)));
  // Only a reading that succeeded just now is remembered. A snapshot settled from a failure is
  // printed but not stored as if it were new.
  if (fresh_read) agents::remember_agent_usage(agent, connection, std::nullopt, snapshot);
  co_return print_snapshot(snapshot);
}

}  // namespace olva::cli::dispatch
