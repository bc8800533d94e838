/*
 * Turns an agent's command line into a running agent with an open session, or into an error that
 * says why none opened. The command line is parsed into a server description, which the helpers
 * then edit in place: Codex configuration, pane id, saved key, adapter program, PATH. The order
 * matters, because several steps look at the command as the user wrote it, before an adapter's
 * name is replaced by a real program. The finished description goes to a connection task, which
 * talks to the launcher through an event channel, a command channel, a one-shot start report and
 * the shared session cells.
 */
#include "core/acp/launch.h"

#include <boost/asio/this_coro.hpp>

#include <filesystem>

#include "base/async/timer.h"
#include "base/fs.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/log/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/acp/agent_command.h"
#include "core/acp/agent_process.h"
#include "core/acp/client_handlers.h"
#include "core/acp/remote_attachments.h"
#include "core/acp/session_driver.h"
#include "core/acp/terminal_registry.h"
#include "core/acp/tools.h"
#include "core/agents/agent_runtime.h"
#include "core/agents/relay.h"
#include "core/pane/channel/serve.h"
#include "core/pane/channel/terminal_pane.h"
#include "core/pane/upgrade/pane_reach.h"

namespace olva::core::acp {

namespace fs = std::filesystem;
namespace json = base::json;
namespace async = base::async;
using async::Task;
using olva::acp::EnvVariable;
using olva::acp::McpServer;
using olva::acp::McpServerStdio;

bool is_claude_adapter_command(std::string_view command_line) {
  return command_line.find("claude-agent-acp") != std::string_view::npos ||
         command_line.find("--adapter claude") != std::string_view::npos;
}

// Acts on the argument shape `... -- HOST COMMAND`, where "--" is third from the end; the size
// test comes first so that the index cannot wrap below zero. The variables are exported inside the
// remote command text itself, and the relay mark is added even when there is no pane id.
void set_remote_pane_id(McpServer& server, const std::optional<std::string>& pane_id) {
  auto* stdio = std::get_if<McpServerStdio>(&server);
  if (!stdio || stdio->command != "ssh" || stdio->args.size() < 3 || stdio->args[stdio->args.size() - 3] != "--") return;
  std::string pane;
  if (pane_id) {
    std::string q;
    // The id sits inside single quotes in a remote shell, so a quote in it must close the string,
    // add an escaped quote and reopen it: p'1 becomes 'p'\''1'.
    for (char c : *pane_id) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    pane = " OLVA_PANE_ID='" + q + "'";
  }
  auto& remote = stdio->args.back();
  remote = "export OLVA_RELAY_CLIENT=1" + pane + "; " + remote;
}

void set_env(McpServer& server, std::string_view name, std::string value) {
  auto* stdio = std::get_if<McpServerStdio>(&server);
  if (!stdio) return;
  // All earlier entries go first, so the name ends up in the list exactly once, whatever
  // duplicates the command line held.
  std::erase_if(stdio->env, [&](const EnvVariable& e) { return e.name == name; });
  stdio->env.push_back(EnvVariable{std::string(name), std::move(value), std::nullopt});
}

std::optional<std::string> env_value(const McpServer& server, std::string_view name) {
  const auto* stdio = std::get_if<McpServerStdio>(&server);
  if (!stdio) return std::nullopt;
  // The search runs to the end and keeps the last match, so of A=1 and A=2 the answer is 2. A
  // description that is not stdio has no value for any name.
  std::optional<std::string> found;
  for (const auto& e : stdio->env)
    if (e.name == name) found = e.value;
  return found;
}

namespace {

// Recognises Codex by the program's file name, by an "agents exec ... --adapter ... codex"
// argument list, or by a package name among the arguments. It needs the command as written: once
// launch_acp_agent has put a prepared program in its place, the file name may no longer match.
bool is_codex_agent(const McpServerStdio& s) {
  if (fs::path(s.command).filename() == "codex-acp") return true;
  const auto& a = s.args;
  // Writing the bound as i + 1 < size keeps a[i + 1] in range and skips the loop for an empty
  // list. A match also means the list is not empty, which a.back() below relies on.
  for (std::size_t i = 0; i + 1 < a.size(); ++i)
    if (a[i] == "agents" && a[i + 1] == "exec") {
      bool adapter = std::find(a.begin(), a.end(), "--adapter") != a.end();
      if (adapter && a.back() == "codex") return true;
    }
  for (const auto& w : a) {
    if (w == "olva-ai" || w == "@agentclientprotocol/codex-acp" || w.starts_with("@agentclientprotocol/codex-acp@"))
      return true;
  }
  return false;
}

}  // namespace

// Returns the description unchanged unless it is a stdio one for a Codex agent. Otherwise
// CODEX_CONFIG is written back in every successful case, even when none was given, because the
// settings added here must reach the agent.
std::expected<McpServer, AgentStartError> apply_codex_config(McpServer server) {
  auto* stdio = std::get_if<McpServerStdio>(&server);
  if (!stdio || !is_codex_agent(*stdio)) return server;
  std::optional<std::string> given = env_value(server, "CODEX_CONFIG");
  // The process's own variable is consulted when the description has no entry at all. An empty
  // entry still counts as given and leads to an empty configuration. A process value that is not
  // valid UTF-8 is treated as absent.
  if (!given) {
    const char* own = std::getenv("CODEX_CONFIG");
    if (own && base::is_valid_utf8(own)) given = own;
  }
  json::Value config = json::Object{};
  // Empty text and the word null both mean "no settings" and start from an empty object. Other
  // text must parse to an object: a value such as [1] stops the launch with an error instead of
  // being dropped.
  if (given && !given->empty() && *given != "null") {
    auto parsed = json::parse(*given);
    if (!parsed) return std::unexpected(AgentStartError::start("CODEX_CONFIG must be a JSON object: " + parsed.error().message));
    if (!parsed->is_object())
      return std::unexpected(AgentStartError::start("CODEX_CONFIG must be a JSON object: invalid type: " +
                                                    std::string(json::kind_name(parsed->kind())) + ", expected a map"));
    config = std::move(*parsed);
  }
  // Codex's login shell would read the user's profile and could undo the environment set here.
  auto& object = config.as_object();
  object.insert("allow_login_shell", false);
  // Each variable becomes one flat key with dots in it, such as
  // "shell_environment_policy.set.OLVA_PANE_ID", not nested objects. Variables that are unset or
  // not valid UTF-8 are left out.
  for (const char* name : {"WX_TERMINAL_ID", "WX_TERMINAL_SOCKET", "WX_SESSION", "OLVA_PANE_ID"}) {
    auto v = base::env_var(name);
    if (v && base::is_valid_utf8(*v)) object.insert(std::string("shell_environment_policy.set.") + name, *v);
  }
  set_env(server, "CODEX_CONFIG", json::write(config));
  return server;
}

base::Result<std::filesystem::path> agent_key_path(std::string_view agent) {
  if (agent != "gemini" && agent != "antigravity-cli" && agent != "claude")
    return base::fail(base::ErrorKind::invalid_input, "This agent manages its API keys in its own provider configuration");
  auto home = base::env_var("HOME");
  if (!home) return base::fail(base::ErrorKind::not_found, "Cannot locate this account's home directory");
  return fs::path(*home) / ".olva" / "agent-keys" / std::string(agent);
}

// Having no key is a normal result, an empty optional. An error is kept for a key that should be
// readable but is not, and launch_acp_agent then gives up the launch.
base::Result<std::optional<std::string>> saved_agent_api_key(const std::filesystem::path& program) {
  // The stem drops the folder and the last extension, so /usr/bin/gemini and gemini.exe both
  // match.
  auto stem = program.stem().string();
  std::string_view agent;
  if (stem == "gemini") agent = "gemini";
  else if (stem == "agy_acp_server") agent = "antigravity-cli";
  else return std::optional<std::string>();
  // A key the user set in this environment wins over the saved one (even an empty one).
  if (std::getenv("GEMINI_API_KEY") || std::getenv("GOOGLE_API_KEY")) return std::optional<std::string>();
  auto path = OLVA_TRY(agent_key_path(agent));
  auto text = base::read_file_if_exists(path);
  // A missing file passes this test as an empty optional. A failed read or text that is not UTF-8
  // becomes an error, so the agent does not start with a damaged key.
  if (!text || (*text && !base::is_valid_utf8(**text)))
    return base::fail(base::ErrorKind::io, "Could not read this agent's saved API key");
  return std::move(*text);
}

// With program /opt/olva/bin/olva and folders /usr/bin and /bin the result is
// /opt/olva/bin:/usr/bin:/bin. The program's own folder comes first, so its neighbours are found
// before programs of the same name elsewhere.
std::optional<std::string> agent_path_value(const std::optional<fs::path>& program, const std::vector<std::string>& folders) {
  std::vector<std::string> parts;
  if (program && program->has_parent_path()) parts.push_back(program->parent_path().string());
  for (const auto& f : folders) parts.push_back(f);
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (const auto& p : parts) {
    if (p.find(':') != std::string::npos) return std::nullopt;  // a list cannot hold it here
    if (!out.empty()) out += ':';
    out += p;
  }
  return base::valid_utf8(out);
}

std::optional<std::string> find_own_pane_id() {
  // A function-local static is initialised once, even with several threads calling. The answer is
  // kept for the life of the process, including "none", so later changes to OLVA_PANE_ID are not
  // noticed.
  static const std::optional<std::string> found = []() -> std::optional<std::string> {
    if (auto id = pane::terminal_pane_id()) return id;
    return base::env_var("OLVA_PANE_ID");
  }();
  return found;
}

namespace {

/// The vendor tool behind an adapter: the override value, else this process's override variable,
/// else the tool looked up on the given PATH (or the standard folders).
base::Result<std::string> agent_cli_environment(std::string_view adapter, std::optional<std::string> override_value,
                                                const std::optional<std::string>& path) {
  const char* variable = adapter == "codex-acp" ? "CODEX_PATH" : "CLAUDE_CODE_EXECUTABLE";
  if (!override_value) override_value = base::env_var(variable);
  if (override_value) return *override_value;
  std::string tool = adapter == "codex-acp" ? "codex" : "claude";
  // When the description sets its own PATH, the tool is looked up there and not in the standard
  // folders, so the tool found is one the agent itself would reach.
  auto folders = path ? path_folders(path) : tool_search_dirs();
  if (auto found = find_on_path(tool, folders)) return *found;
  return base::fail(base::ErrorKind::not_found, "Agent support needs installation or repair.");
}

/// The adapter program and its leading arguments: among the system's programs when agents come
/// from the system, else from the private runtime, installed there first when none works.
Task<base::Result<std::pair<std::string, std::vector<std::string>>>> prepare_adapter_program(std::string tool,
                                                                                          std::string adapter) {
  // In this mode nothing is installed: an adapter missing from the system folders is an error at
  // once.
  if (agents::system_agents_mode()) {
    if (auto found = find_on_path(adapter, tool_search_dirs()))
      co_return std::pair<std::string, std::vector<std::string>>{*found, {}};
    co_return base::fail(base::ErrorKind::not_found, "Agent support needs installation or repair.");
  }
  auto ready = OLVA_CO_TRY(co_await agents::ensure_agent_runtime(adapter, std::filesystem::path(tool)));
  co_return std::pair<std::string, std::vector<std::string>>{ready.command.program.string(), ready.command.args};
}

std::uint64_t launch_millis() {
  // The value seeds the permission counter, which therefore never starts at zero, even if the
  // clock reads zero.
  auto ms = base::log::unix_millis();
  return ms == 0 ? 1 : ms;
}

}  // namespace

// Errors before the task is spawned leave no agent behind. After that, `task` owns the connection:
// each failed return destroys it, and success hands it to the caller inside RunningAgent.
Task<std::expected<RunningAgent, AgentStartError>> launch_acp_agent(AgentLaunch launch) {
  // 1. Flags.
  bool local_agent = !std::holds_alternative<LaunchPlace::Remote>(launch.place.value);
  bool claude_adapter = is_claude_adapter_command(launch.command_line);
  // 2, 3. Tools.
  std::vector<McpServer> tools;
  if (std::holds_alternative<LaunchPlace::OwnPane>(launch.place.value)) {
    tools = browser_tool_servers(pane::pane_endpoint_path(pane::pane_identity_from_env()), running_program_path());
  } else if (const auto* at = std::get_if<LaunchPlace::AtEndpoint>(&launch.place.value)) {
    tools = browser_tool_servers(at->endpoint, running_program_path());
  }
  if (local_agent)
    if (auto cua = co_await offer_computer_control()) tools.push_back(std::move(*cua));
  // 4. Parse.
  auto parsed = read_agent_command(launch.command_line);
  if (!parsed) co_return std::unexpected(AgentStartError{AgentStartError::Command{launch.command_line, parsed.error().message}});
  // 5. Codex configuration.
  auto server = apply_codex_config(std::move(*parsed));
  if (!server) co_return std::unexpected(std::move(server.error()));
  // 6-8. Pane id.
  std::optional<std::string> pane_id;
  // An agent started for a pane to come must not carry the id of this process's pane, so the id
  // stays empty there and is missing from the relay scope too.
  if (!std::holds_alternative<LaunchPlace::AtEndpoint>(launch.place.value)) pane_id = find_own_pane_id();
  if (local_agent && pane_id) set_env(*server, "OLVA_PANE_ID", *pane_id);
  if (!local_agent) set_remote_pane_id(*server, pane_id);
  // 9. Conversation.
  if (launch.conversation) set_env(*server, "OLVA_CONVERSATION", *launch.conversation);
  // 10-13: only for a stdio description.
  if (auto* stdio = std::get_if<McpServerStdio>(&*server)) {
    // A key in the description wins over everything. Next come this process's variables, which
    // saved_agent_api_key checks, and last the saved file.
    if (!env_value(*server, "GEMINI_API_KEY") && !env_value(*server, "GOOGLE_API_KEY")) {
      auto key = saved_agent_api_key(stdio->command);
      if (!key) co_return std::unexpected(AgentStartError::start(key.error().message));
      if (*key) stdio->env.push_back(EnvVariable{"GEMINI_API_KEY", **key, std::nullopt});
    }
    std::vector<std::string> folders = path_folders(base::env_var("PATH"));
    // A bare adapter name stands for a program to be prepared. A full path to an adapter does not
    // match and is run as it is.
    if (stdio->command == "codex-acp" || stdio->command == "claude-agent-acp") {
      std::string adapter = stdio->command;
      const char* variable = adapter == "codex-acp" ? "CODEX_PATH" : "CLAUDE_CODE_EXECUTABLE";
      auto tool = agent_cli_environment(adapter, env_value(*server, variable), env_value(*server, "PATH"));
      if (!tool) co_return std::unexpected(AgentStartError::start(tool.error().message));
      auto prepared = co_await prepare_adapter_program(*tool, adapter);
      if (!prepared) co_return std::unexpected(AgentStartError::start(prepared.error().message));
      set_env(*server, variable, *tool);
      stdio = std::get_if<McpServerStdio>(&*server);
      stdio->command = prepared->first;
      // The prepared program's own arguments must come before the user's: {"main.js"} and {"--x"}
      // give {"main.js", "--x"}.
      stdio->args.insert(stdio->args.begin(), prepared->second.begin(), prepared->second.end());
      folders = agent_program_search_path();
    }
    // A PATH set in the description is kept whole. The folders chosen above matter when it has
    // none.
    if (!env_value(*server, "PATH"))
      if (auto value = agent_path_value(agents::relay::locate_local_runtime(), folders))
        stdio->env.push_back(EnvVariable{"PATH", *value, std::nullopt});
  }
  // 14. Connection.
  auto [event_tx, event_rx] = async::mpsc::unbounded_channel<SessionEvent>();
  auto [command_tx, command_rx] = async::mpsc::unbounded_channel<AgentCommand>();
  auto [report_tx, report_rx] = async::oneshot::channel<StartReport>();
  auto cells = std::make_shared<SessionCells>();
  cells->report.emplace(std::move(report_tx));
  cells->permission_counter.store(launch_millis());
  auto executor = co_await boost::asio::this_coro::executor;
  cells->terminals = std::make_shared<TerminalRegistry>(
      executor, [events = event_tx](const std::string& id, const TerminalSnapshot& snapshot) {
        send_terminal_change(events, id, snapshot);
      });
  olva::acp::Connection connection;
  AgentProcess process{std::move(*server), event_tx, cells};
  agents::relay::RelayScope scope{launch.conversation.value_or(""), pane_id};
  // An agent on another machine reads attachment files there: they are copied under its folder.
  CopyToRemote copy_to_remote;
  if (const auto* remote = std::get_if<LaunchPlace::Remote>(&launch.place.value); remote && !remote->machine.empty())
    copy_to_remote = [machine = remote->machine, folder = launch.folder](std::vector<pane::protocol::Attachment> list) {
      return copy_attachments_to_remote(std::move(list), machine, folder);
    };
  DriverInputs driver{launch.start,  launch.folder, std::move(tools), local_agent, claude_adapter,
                      launch.conversation, std::move(scope), std::move(copy_to_remote), connection, cells, event_tx,
                      std::move(command_rx)};
  auto task = std::make_unique<async::TaskSet>(executor);
  task->spawn(run_agent_connection(std::move(process), std::move(driver)));
  // 15. Wait: a report that is ready wins over the expired timer.
  auto waited = co_await async::with_timeout(launch.startup_limit, report_rx.recv());
  // Three layers, tested from the outside in: an empty optional is a timeout, an error in the
  // Result means no report can come any more, and an error in the report itself is the agent's
  // stated reason.
  std::optional<base::Result<StartReport>> report;
  if (waited) {
    report = std::move(waited);
  } else if (waited.error().kind == base::ErrorKind::timed_out) {
    if (auto late = report_rx.try_recv()) report = base::Result<StartReport>(std::move(*late));
  } else {
    report = std::move(waited);
  }
  if (!report) {
    // The cast drops fractions, so a limit of 2500 ms is reported as "2s".
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(launch.startup_limit).count();
    co_return std::unexpected(AgentStartError::start("the agent did not open a session within " + std::to_string(seconds) +
                                                     "s -- is " + debug_quoted(launch.command_line) + " an ACP agent?"));
  }
  if (!*report)
    co_return std::unexpected(AgentStartError::start("the agent exited during startup, saying nothing -- was " +
                                                     debug_quoted(launch.command_line) + " able to run?"));
  if (!**report) {
    std::vector<AuthChoice> methods;
    {
      // The connection task still exists here and shares these cells, so the list is copied under
      // the lock and used after it is released.
      std::lock_guard lock(cells->auth_mutex);
      methods = cells->auth_methods;
    }
    co_return std::unexpected(agent_launch_failure(launch.command_line, (**report).error(), std::move(methods)));
  }
  auto started = std::move(***report);
  co_return RunningAgent{std::move(task), std::move(started.session_id), started.resumed, started.forkable,
                         std::move(command_tx), std::move(event_rx)};
}

}  // namespace olva::core::acp
