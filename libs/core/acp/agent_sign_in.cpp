/*
 * Chooses the sign-in path for an agent, runs account operations under a time limit, and keeps a
 * process-wide cache of login standings. `sign_in_agent_connection` checks the saved connection
 * and then runs `sign_in_agent`, which branches by agent name. Sign-in, key saving and sign-out
 * share one pattern: run the operation, reword a timeout, pass on other errors, and only after
 * success forget the cached standing and usage. One mutex guards the cache.
 */
#include "core/acp/agent_sign_in.h"

#include <map>
#include <mutex>
#include <tuple>

#include "base/async/timer.h"
#include "base/paths.h"
#include "core/acp/agent_keys.h"
#include "core/acp/agent_protocol_sign_in.h"
#include "core/agents/agent_login.h"
#include "core/agents/builtin_agents.h"
#include "core/agents/codex_account.h"
#include "core/agents/connections.h"
#include "core/agents/machine_query.h"
#include "core/agents/usage_reading.h"
#include "core/settings/cached_config.h"

namespace olva::core::acp {

namespace async = base::async;
using base::ErrorKind;

namespace {

base::Error message(std::string text) { return base::Error(ErrorKind::other, std::move(text)); }

constexpr auto kSignInLimit = std::chrono::seconds(300);
constexpr auto kSignOutLimit = std::chrono::seconds(20);
constexpr const char* kExpired = "Sign-in expired. Connect again to try another time.";

using StatusKey = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>;
// The time comes from the steady clock, so setting the computer's clock neither shortens nor
// extends an entry's life.
struct CachedStatus {
  std::chrono::steady_clock::time_point at;
  agents::Standing standing;
};

// A function-local static is built on first use, and the language makes that safe across threads.
// Hold this mutex for as long as a reference or iterator from `status_cache` is in use.
std::mutex& status_mutex() {
  static std::mutex m;
  return m;
}
std::map<StatusKey, CachedStatus>& status_cache() {
  static std::map<StatusKey, CachedStatus> cache;
  return cache;
}

/// The agent's launch command line as this computer's settings name it.
base::Result<std::string> agent_command_line(const std::string& agent) {
  // Settings that cannot be read count as empty text, so the lookup still runs and only a name it
  // cannot resolve is an error.
  auto text = read_settings_file(user_config_path());
  auto launch = agents::resolve_agent_name(agent, agents::agents_table_of(text ? *text : std::string()));
  if (!launch) return base::fail(message("Unknown agent " + agent));
  return launch->command_line;
}

// Succeeds only when Claude already reports an account. With `fresh` that check is skipped, so the
// call always ends in the message telling the person where to sign in.
async::Task<base::Result<void>> sign_in_claude(std::optional<std::string> connection, std::optional<std::string> machine,
                                               std::optional<agents::ProgressSender> progress, bool fresh) {
  if (!fresh) {
    auto status = OLVA_CO_TRY(agents::agent_connection_command("claude", {"auth", "status"}, connection, machine));
    auto run = OLVA_CO_TRY(co_await run_command_output(std::move(status), "Could not check Claude sign-in"));
    // A run that ended without an exit code is passed on as -1, so it cannot be mistaken for an
    // exit with 0.
    if (agents::read_agent_login_state(true, run.status.code.value_or(-1), run.stdout_text) ==
        agents::LoginState::signed_in) {
      agents::send_sign_in_progress(progress, agents::progress::Checking{});
      co_return base::Result<void>{};
    }
  }
  // Claude's own sign-in needs a terminal of its own, which a sign-in screen does not give it.
  co_return base::fail(message("Claude signs in through its own terminal sign-in: run `claude auth login` on the agent's "
                               "machine, or connect it with an API key"));
}

}  // namespace

std::optional<agents::Standing> cached_login_status(const std::string& agent, const std::optional<std::string>& connection,
                                                    const std::optional<std::string>& machine) {
  std::lock_guard lock(status_mutex());
  auto it = status_cache().find(StatusKey{agent, connection, machine});
  // An entry aged 299 seconds is returned, one aged exactly 300 is not. An expired entry stays in
  // the map until it is overwritten or forgotten.
  if (it == status_cache().end() || std::chrono::steady_clock::now() - it->second.at >= kLoginStatusLifetime)
    return std::nullopt;
  return it->second.standing;
}

void remember_login_status(const std::string& agent, const std::optional<std::string>& connection,
                           const std::optional<std::string>& machine, agents::Standing standing) {
  std::lock_guard lock(status_mutex());
  // Replaces time and standing together, so the 300 seconds start again; a plain insert would keep
  // the old entry. A missing connection or machine is a key value of its own, distinct from any
  // string.
  status_cache().insert_or_assign(StatusKey{agent, connection, machine},
                                  CachedStatus{std::chrono::steady_clock::now(), std::move(standing)});
}

void forget_login_status(const std::string& agent, const std::optional<std::string>& connection,
                         const std::optional<std::string>& machine) {
  std::lock_guard lock(status_mutex());
  status_cache().erase(StatusKey{agent, connection, machine});
}

// `answers` is a reference, so the caller's receiver must outlive this task. Only the agent
// protocol path reads it, and that path uses neither `connection` nor `fresh`.
async::Task<base::Result<void>> sign_in_agent(std::string agent, std::optional<std::string> machine,
                                              std::optional<agents::ProgressSender> progress,
                                              std::optional<std::string> connection, bool fresh,
                                              agents::AnswerReceiver& answers) {
  if (agent == "claude") co_return co_await sign_in_claude(std::move(connection), std::move(machine), progress, fresh);
  if (agent == "codex") {
    auto command = OLVA_CO_TRY(agents::agent_connection_command("codex", {"app-server"}, connection, machine));
    OLVA_CO_TRY(co_await agents::run_codex_account_operation(std::move(command), agents::codex_op::DeviceSignIn{fresh},
                                                             std::move(progress)));
    co_return base::Result<void>{};
  }
  if (machine) co_return base::fail(message("Signing " + agent + " in over the agent protocol works on this computer only"));
  std::string line = OLVA_CO_TRY(agent_command_line(agent));
  auto started = OLVA_CO_TRY(start_sign_in_connection(line));
  std::string folder = base::user_home().string();
  // An empty home path falls back to the temporary directory, so the sign-in is not handed an
  // empty folder.
  if (folder.empty()) folder = std::filesystem::temp_directory_path().string();
  auto key = OLVA_CO_TRY(co_await sign_in_over_agent_protocol(std::move(started), agent, folder, progress, answers));
  // A key comes back only when the chosen method asked for one. This calls the three-argument
  // overload, not the function defined below; if saving fails, the task ends before `Checking` is
  // sent. `machine` is empty here, since a named one was refused above.
  if (key) OLVA_CO_TRY(co_await save_agent_api_key(agent, std::move(*key), machine));
  agents::send_sign_in_progress(progress, agents::progress::Checking{});
  co_return base::Result<void>{};
}

async::Task<base::Result<void>> sign_in_agent_connection(std::string agent, std::optional<std::string> connection,
                                                         std::optional<std::string> machine, agents::AnswerReceiver answers,
                                                         std::optional<agents::ProgressSender> progress, bool force) {
  agents::send_sign_in_progress(progress, agents::progress::Starting{});
  if (connection) {
    auto saved = OLVA_CO_TRY(co_await agents::read_agent_connections(machine));
    // Both id and agent must match, so another agent's connection with this id counts as not
    // saved.
    auto found = std::find_if(saved.begin(), saved.end(),
                              [&](const agents::Connection& c) { return c.id == *connection && c.agent == agent; });
    if (found == saved.end()) co_return base::fail(message("This agent connection is not saved on the selected machine"));
    if (agents::is_provider(*found)) co_return base::fail(message("Connect this provider's saved integration before using it"));
  }
  // The limit covers the sign-in but not the reading of saved connections above. `agent`,
  // `connection` and `machine` are copied into the call because the cache is cleared with them
  // afterwards.
  auto done = co_await async::with_timeout(kSignInLimit, sign_in_agent(agent, machine, progress, connection, force, answers));
  if (!done && done.error().kind == ErrorKind::timed_out) co_return base::fail(message(kExpired));
  OLVA_CO_TRY(std::move(done));
  // Reached only on success; after an error or timeout the cached standing stays until it expires.
  forget_login_status(agent, connection, machine);
  agents::forget_agent_usage(agent, connection, machine);
  co_return base::Result<void>{};
}

async::Task<base::Result<void>> save_agent_api_key(std::string agent, std::optional<std::string> machine,
                                                   agents::AnswerReceiver answers,
                                                   std::optional<agents::ProgressSender> progress) {
  if (agent != "claude" && agent != "codex") co_return base::fail(message("Olva cannot save an API key for " + agent));
  auto done = co_await async::with_timeout(kSignInLimit, sign_in_with_api_key(agent, machine, progress, answers));
  if (!done && done.error().kind == ErrorKind::timed_out) co_return base::fail(message(kExpired));
  OLVA_CO_TRY(std::move(done));
  // The key belongs to no named connection, so only the entry with an empty connection is dropped;
  // entries of saved connections remain.
  forget_login_status(agent, std::nullopt, machine);
  agents::forget_agent_usage(agent, std::nullopt, machine);
  co_return base::Result<void>{};
}

async::Task<base::Result<void>> sign_out_agent_on_machine(std::string agent, std::optional<std::string> connection,
                                                          std::optional<std::string> machine) {
  // The arguments are copied, not moved, because the same three values pick the cache entry to
  // forget once the sign-out has succeeded.
  auto done = co_await async::with_timeout(kSignOutLimit, sign_out_agent_account(agent, connection, machine));
  if (!done && done.error().kind == ErrorKind::timed_out)
    co_return base::fail(message("Signing out on the agent machine timed out"));
  OLVA_CO_TRY(std::move(done));
  forget_login_status(agent, connection, machine);
  agents::forget_agent_usage(agent, connection, machine);
  co_return base::Result<void>{};
}

}  // namespace olva::core::acp
