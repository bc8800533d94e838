/*
 * Builds the status record of one agent on this machine: whether its tool runs, which version it
 * is, whether the user is signed in, and whether an update or a working adapter is available.
 * local_agent_status finds the tool, then runs inspect_agent_cli and the caller's adapter check
 * side by side while a registry lookup goes on in the background. It merges the answers into one
 * record and picks the matching install hint. A failed check shows up there as a state or a detail
 * text, not as an error.
 */
#include "core/agents/agent_status.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/task_set.h"
#include "base/text.h"
#include "core/agents/adapter_check.h"
#include "core/agents/agent_login.h"
#include "core/agents/agent_setup.h"
#include "core/agents/agent_tools.h"
#include "core/agents/program_commands.h"
#include "core/agents/versions.h"

namespace olva::core::agents {

namespace async = base::async;
namespace fs = std::filesystem;

namespace {

bool on_nixos() {
  std::error_code ec;
  return fs::exists("/etc/NIXOS", ec);
}

// Writes through a pointer into the caller's frame, so the caller must end this task before that
// variable goes away.
async::Task<void> fill_release(std::string agent, std::optional<std::string>* slot) {
  *slot = co_await newest_agent_release(std::move(agent));
}

// Owns copies of the tool path and id while the check runs. The row is only pointed to and must
// outlive the task.
async::Task<ToolStanding> tool_half(std::optional<fs::path> tool, bool system_installed, std::string id,
                                    const BuiltinAgent* row) {
  co_return co_await inspect_agent_cli(std::move(tool), system_installed, std::move(id), *row);
}

async::Task<std::optional<std::string>> adapter_half(const AdapterCheck* check, const BuiltinAgent* row,
                                                     bool system_installed, std::optional<fs::path> tool,
                                                     std::string adapter) {
  co_return co_await (*check)(*row, system_installed, std::move(tool), std::move(adapter));
}

// The form must contain "{}": without it the position would be npos and replace would throw.
std::string hint(std::string_view form, std::string_view label) {
  std::string out(form);
  out.replace(out.find("{}"), 2, label);
  return out;
}

}  // namespace

// An empty result means there is nothing to report: the adapter passed, or the agent is not one
// the system installs. Otherwise the result is the problem's text.
async::Task<std::optional<std::string>> managed_adapter_check(const BuiltinAgent& row, bool system_installed,
                                                               std::optional<fs::path> tool, std::string adapter) {
  if (!system_installed) co_return std::nullopt;
  auto checked = co_await check_agent_acp_support(true, row, std::move(tool), std::move(adapter));
  if (checked) co_return std::nullopt;
  co_return std::move(checked.error().message);
}

async::Task<ToolStanding> inspect_agent_cli(std::optional<fs::path> tool, bool system_installed, std::string effective_id,
                                            const BuiltinAgent& row) {
  ToolStanding out;
  if (!tool) {
    if (system_installed) out.cli_detail = "Agent support needs installation or repair. " + effective_id;
    co_return out;
  }
  // An agent the system does not install is not started at all. Finding its program is enough, and
  // signing in is left to the agent.
  if (!system_installed) {
    out.cli = CliState::Ready;
    out.auth = AuthState::AgentManaged;
    co_return out;
  }
  auto version = co_await check_agent_cli(tool->string(), {"--version"});
  // A tool that could not be run passes on its own error text; one that ran but exited non-zero
  // gets the fixed sentence. Sign-in is not checked in either case.
  if (!version || version->exit_code != 0) {
    out.cli = CliState::Broken;
    out.cli_detail = version ? "The CLI could not report its version. Repair or reinstall it." : version.error().message;
    co_return out;
  }
  out.cli = CliState::Ready;
  out.version = read_tool_version(base::valid_utf8(version->out));
  // Must come before the codex test: for the managed agent the effective id is "codex", so the
  // next branch would otherwise ask about a Codex account.
  if (row.id == "olva-ai") {
    out.auth = AuthState::SignedIn;
  } else if (effective_id == "codex") {
    auto checked = co_await check_account_sign_in("codex", std::nullopt);
    out.auth = !checked                                     ? AuthState::Unknown
               : checked->state == LoginState::signed_in  ? AuthState::SignedIn
               : checked->state == LoginState::signed_out ? AuthState::SignedOut
                                                          : AuthState::Unknown;
  } else {
    // Other agents are asked through their own "auth status" command. If that cannot be run the
    // state is unknown, not signed out.
    auto status = co_await check_agent_cli(tool->string(), {"auth", "status"});
    LoginState state = status ? read_agent_login_state(true, status->exit_code, status->out) : LoginState::unknown;
    out.auth = state == LoginState::signed_in    ? AuthState::SignedIn
               : state == LoginState::signed_out ? AuthState::SignedOut
                                                 : AuthState::Unknown;
  }
  co_return out;
}

async::Task<LocalAgentStatus> local_agent_status(const BuiltinAgent& row, AdapterCheck adapter_check) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The managed agent is Codex for every check and message.
  const bool managed = row.id == "olva-ai";
  // Checks and hints use Codex's row, while the name, label and link in the record still come from
  // the row passed in.
  const BuiltinAgent& effective = managed ? *find_builtin_agent("codex") : row;
  const std::string id(effective.id);
  const std::string label(effective.label);
  const bool system_installed = effective.managed_adapter;
  // System-installed agents use the same lookup as the set-up, override variable included, so both
  // talk about the same file.
  std::optional<fs::path> tool =
      system_installed ? agent_launch_override_var(id) : find_program_in_path(effective.cli_program);

  std::optional<std::string> latest;
  async::TaskSet release;
  // Kept out of the join below, so the checks do not wait for the registry to answer.
  release.spawn(fill_release(id, &latest));
  auto [standing, adapter] = co_await (tool_half(tool, system_installed, id, &row) &&
                                       adapter_half(&adapter_check, &row, system_installed, tool,
                                                    std::string(effective.acp_command)));
  // A release that has not arrived by now stays unknown.
  std::optional<std::string> known = latest;
  // The task holds a pointer to latest, so it has to be finished before this frame ends. The copy
  // above is taken first, which fixes the value used from here on.
  co_await release.shutdown();

  LocalAgentStatus s;
  s.name = std::string(row.id);
  s.label = std::string(row.label);
  s.where_to_get = std::string(row.docs_url);
  s.cli = standing.cli;
  s.version = standing.version;
  s.cli_detail = standing.cli_detail;
  s.auth = standing.auth;
  s.latest = known;
  // Compares the installed version with the registry's: 1.9.9 against 2.0.0 is older, so an update
  // is available.
  switch (compare_version_texts(s.version, s.latest)) {
    case VersionOrder::older: s.update = UpdateState::Available; break;
    case VersionOrder::same: s.update = UpdateState::Current; break;
    case VersionOrder::newer: s.update = UpdateState::Newer; break;
    case VersionOrder::unknown: s.update = UpdateState::Unknown; break;
  }
  const bool nixos = on_nixos();
  const bool nix_owned = nix_manages_program(tool);
  s.installable = system_installed && !nix_owned;
  // The order matters: the NixOS text wins over the general ones, and the last two installable
  // cases differ only in whether a tool exists, which decides between installing and updating.
  if (nixos && s.installable)
    s.install_hint = hint("Olva adds {} to your account's Nix profile. This machine's NixOS configuration stays as it is.", label);
  else if (nix_owned)
    s.install_hint = hint("Install or update {} in your Nix configuration, then rebuild and check again.", label);
  else if (s.installable && !tool)
    s.install_hint = hint("Olva runs the official {} installer for your user account. No terminal is needed.", label);
  else if (s.installable)
    s.install_hint = hint("Olva asks {} to update its existing installation.", label);
  else
    s.install_hint = hint("Install or update {} from its official setup guide, then check again.", label);
  // The adapter result holds a problem text, so an empty one means ready.
  s.adapter_ready = !adapter;
  s.adapter_detail = adapter;
  s.adapter_installable = system_installed && (nixos || !system_agents_mode());
  // An unknown sign-in state is not enough: the agent counts as ready only if sign-in is confirmed
  // or left to the agent itself.
  s.ready = s.adapter_ready && s.cli == CliState::Ready &&
            (s.auth == AuthState::SignedIn || s.auth == AuthState::AgentManaged);
  co_return s;
}

}  // namespace olva::core::agents
