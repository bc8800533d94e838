/*
 * Builds the account rows of a coding agent and checks whether Claude settings could undo the
 * choice of a saved account. Without a machine, the saved connections are read, one sign-in check
 * per account fills its own slot, changed labels are stored, and the rows come out in list order.
 * With a machine, the same listing is asked of its console program and the answer is parsed and
 * compared with the agent asked for. The settings check is separate: it lists candidate files,
 * parses them in turn and stops at the first finding.
 */
#include "core/agents/agent_accounts.h"

namespace olva::core::agents {

base::Result<std::vector<Account>> read_account_rows(std::string_view text) {
  return base::json::read<std::vector<Account>>(text);
}

base::Result<Saved> read_saved(std::string_view text) { return base::json::read<Saved>(text); }

}  // namespace olva::core::agents

#include <fstream>

#include "base/async/task_set.h"
#include "base/fs.h"
#include "base/json/parse.h"
#include "base/text.h"
#include "core/agents/agent_login.h"
#include "core/agents/connections.h"
#include "core/common/shell_words.h"

namespace olva::core::agents {

namespace async = base::async;
namespace fs = std::filesystem;
namespace json = base::json;

namespace {

base::Error message(std::string text) { return base::Error(base::ErrorKind::other, std::move(text)); }

// Writes into a slot the caller owns, so the slot must stay at its address until the task ends. No
// lock is needed, because each task is given a different slot.
async::Task<void> fill_standing(std::string agent, std::optional<Connection> saved, std::optional<Account>* slot) {
  *slot = co_await account_standing(std::move(agent), std::move(saved));
}

async::Task<base::Result<std::vector<Account>>> read_local_accounts(std::string agent) {
  auto saved = OLVA_CO_TRY(co_await async::blocking(&saved_agent_connections));
  std::vector<Connection> mine;
  // Filtering keeps the stored order. From here on, connection `i` of `mine` has its row at `i +
  // 1`, and row 0 is the agent's own account; two connections make three slots.
  for (auto& c : saved)
    if (c.agent == agent) mine.push_back(std::move(c));
  // Every check starts at once; the rows are taken in list order whatever order they end in.
  std::vector<std::optional<Account>> rows(mine.size() + 1);
  {
    async::TaskSet checks;
    checks.spawn(fill_standing(agent, std::nullopt, &rows[0]));
    // Each check gets a copy of the connection, since `mine` is read again below for the old
    // labels and ids.
    for (std::size_t i = 0; i < mine.size(); ++i) checks.spawn(fill_standing(agent, mine[i], &rows[i + 1]));
    // The join must come before the rows are read, and `rows` must not grow while checks hold
    // pointers into it.
    co_await checks.join();
  }
  std::vector<std::pair<std::string, std::string>> relabel;
  for (std::size_t i = 0; i < mine.size(); ++i) {
    const auto& row = rows[i + 1];
    // `account_standing` starts a row with the stored label, so a vendor that reports no name
    // leaves the two equal and causes no relabelling.
    if (row && std::holds_alternative<SignedIn>(row->standing) && row->name != mine[i].label)
      relabel.emplace_back(mine[i].id, row->name);
  }
  // With nothing to rename, no write happens, so a plain listing does not touch the stored
  // connections. A failed write fails the whole listing.
  if (!relabel.empty()) {
    auto path = OLVA_CO_TRY(agent_connections_path());
    OLVA_CO_TRY(co_await async::blocking(&relabel_agent_connections, std::move(path), std::move(relabel)));
  }
  std::vector<Account> out;
  // An empty slot is an account whose check could not be made; it is left out, not shown as signed
  // out.
  for (auto& row : rows)
    if (row) out.push_back(std::move(*row));
  co_return out;
}

/// The settings files Claude reads for `folder`, nearest first, after the connection's own.
std::vector<fs::path> claude_settings_candidates(const fs::path& own, const fs::path& folder) {
  std::vector<fs::path> out{own / "settings.json"};
  // The folder itself is searched even when no project is found above it.
  std::vector<fs::path> search{folder};
  std::error_code ec;
  // Climbs to the nearest folder holding `.git` and then adds the folders on the way. From /p/a/b
  // with /p/.git the search is /p/a/b, /p/a, /p. If the climb reaches the root without one, the
  // parents are not searched.
  for (fs::path p = folder;; p = p.parent_path()) {
    // The link itself is looked at, not its target, so `.git` counts as a folder, a file or a
    // link.
    if (fs::exists(fs::symlink_status(p / ".git", ec))) {
      for (fs::path q = folder; q != p; q = q.parent_path()) search.push_back(q.parent_path());
      break;
    }
    if (p == p.parent_path()) break;
  }
  for (const auto& f : search) {
    out.push_back(f / ".claude" / "settings.json");
    out.push_back(f / ".claude" / "settings.local.json");
    // A secondary working tree names its repository in ".git": the main tree's settings count too.
    auto link = base::read_file_if_exists(f / ".git");
    if (!link || !*link) continue;
    std::string_view text = base::trim_unicode_space(**link);
    if (!text.starts_with("gitdir:")) continue;
    fs::path gitdir = fs::path(std::string(base::trim_unicode_space(text.substr(7))));
    // A relative path counts from the folder that holds the `.git` file, not from the process's
    // working folder.
    if (gitdir.is_relative()) gitdir = f / gitdir;
    auto common = base::read_file_if_exists(gitdir / "commondir");
    if (!common || !*common) continue;
    // For a secondary tree, `gitdir` may be /m/.git/worktrees/second and `commondir` hold `../..`;
    // together they resolve to /m/.git, whose parent /m is the main tree.
    fs::path main = fs::canonical(gitdir / std::string(base::trim_unicode_space(**common)), ec);
    if (ec || !main.has_parent_path()) continue;
    out.push_back(main.parent_path() / ".claude" / "settings.json");
    out.push_back(main.parent_path() / ".claude" / "settings.local.json");
  }
  return out;
}

// Null and the empty string are the same as not set. Other values count, `false` and 0 included.
bool counts(const json::Value& v) { return !v.is_null() && !(v.is_string() && v.as_string().empty()); }

// The comparison is exact in case. ANTHROPIC_BASE_URL matches through `URL`, while ANTHROPIC_MODEL
// contains none of the parts and is let through.
bool credential_variable(std::string_view name) {
  if (name == "DEFAULT_AUTH_REQUEST" || name == "CLAUDE_MODEL_CONFIG" || name == "CLAUDE_CONFIG_DIR" ||
      name == "ANTHROPIC_PROFILE")
    return true;
  if (name.starts_with("CLAUDE_CODE_USE_") || name.starts_with("CLAUDE_CODE_OAUTH_") ||
      name.starts_with("CLAUDE_CODE_API_KEY"))
    return true;
  if (!name.starts_with("ANTHROPIC_")) return false;
  for (std::string_view part : {"KEY", "TOKEN", "URL", "HEADERS", "RESOURCE", "CONFIG_DIR"})
    if (name.find(part) != std::string_view::npos) return true;
  return false;
}

/// The setting in one settings object that can replace the chosen account's credentials.
std::optional<std::string> overriding_setting(const json::Value& settings) {
  if (const json::Value* v = settings.find("apiKeyHelper"); v && counts(*v)) return "apiKeyHelper";
  if (const json::Value* v = settings.find("forceLoginGatewayUrl"); v && counts(*v)) return "forceLoginGatewayUrl";
  // `claudeai` is the one login method that is not reported.
  if (const json::Value* v = settings.find("forceLoginMethod");
      v && counts(*v) && !(v->is_string() && v->as_string() == "claudeai"))
    return "forceLoginMethod";
  if (const json::Value* env = settings.find("env"); env && env->is_object())
    for (const auto& m : env->as_object())
      if (credential_variable(m.key) && counts(m.value)) return "env." + m.key;
  return std::nullopt;
}

}  // namespace

async::Task<std::optional<Account>> account_standing(std::string agent, std::optional<Connection> saved) {
  if (saved && is_provider(*saved)) co_return Account{agent, saved->id, saved->label, Provider{}};
  auto checked = co_await check_account_sign_in(agent, saved ? std::optional(saved->id) : std::nullopt);
  if (!checked) co_return std::nullopt;
  // Starts as signed out under the stored label; the switch changes only what the check found out.
  Account row{agent, saved ? std::optional(saved->id) : std::nullopt, saved ? saved->label : std::string(), SignedOut{}};
  switch (checked->state) {
    case LoginState::signed_in:
      row.standing = SignedIn{};
      if (checked->name) row.name = *checked->name;
      break;
    case LoginState::signed_out: break;
    case LoginState::unknown: row.standing = Unknown{checked->reason}; break;
  }
  co_return row;
}

async::Task<base::Result<std::vector<Account>>> read_agent_accounts(std::string agent, std::optional<std::string> machine,
                                                                    ProgressSink progress,
                                                                    EnsureMachineRuntime ensure_runtime) {
  if (!machine) co_return co_await read_local_accounts(std::move(agent));
  // The runtime is made ready before the question is sent; an empty function skips this step.
  if (ensure_runtime) OLVA_CO_TRY(co_await ensure_runtime(*machine));
  // The agent's name becomes part of a command line, so it is quoted to remain one argument.
  auto answer = OLVA_CO_TRY(co_await ask_machine_json(
      *machine, "olva agents accounts " + common::quote_shell_argument(agent) + " --json", std::move(progress)));
  auto rows = read_account_rows(answer.out);
  if (!rows) co_return base::fail(message("Could not read " + agent + "'s accounts from " + *machine));
  // One row of another agent refuses the whole answer, so a caller never gets a partly foreign
  // list.
  for (const auto& row : *rows)
    if (row.agent != agent) co_return base::fail(message(*machine + " answered with another agent's accounts"));
  co_return std::move(*rows);
}

// The returned text is either a finding or the reason the check could not be made. Both stop the
// caller alike; only `nullopt` means that nothing was found.
std::optional<std::string> check_claude_account_settings(const Connection& saved, const fs::path& folder) {
  if (saved.agent != "claude") return std::nullopt;
  std::error_code ec;
  // Resolving links first makes the climb go through the real parent folders. It also requires the
  // folder to exist.
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return "Could not check the account settings for " + folder.string() + ": " + ec.message();
  auto own = agent_connection_dir(saved.id);
  if (!own) return own.error().message;
  for (const auto& file : claude_settings_candidates(*own, canonical)) {
    auto text = base::read_file_if_exists(file);
    // A file that cannot be read is reported, whereas an absent one is skipped by the next test.
    if (!text) return "Could not check the account settings in " + file.string();
    if (!*text) continue;
    auto settings = json::parse(**text);
    // Broken JSON is a finding of its own, since what it sets cannot be known. Valid JSON that is
    // not an object is passed over.
    if (!settings) return "Fix the invalid settings in " + file.string() + " before using a saved account";
    if (!settings->is_object()) continue;
    if (auto setting = overriding_setting(*settings))
      return file.string() + " sets " + *setting +
             ", which can override the selected account. Remove that account setting or choose Existing account "
             "to use this folder's configuration.";
  }
  return std::nullopt;
}

}  // namespace olva::core::agents
