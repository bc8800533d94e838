#pragma once
// An agent's account rows (`olva agents accounts <agent> --json`) and the saved authorization of an
// integration connection's authentication adapter (the credential "adapter_authorization").

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "core/common/package.h"

namespace olva::core::agents {

struct SignedIn {};
OLVA_JSON_RECORD(SignedIn)
struct SignedOut {};
OLVA_JSON_RECORD(SignedOut)
struct Provider {};
OLVA_JSON_RECORD(Provider)
/// The standing is not known; `reason` says why.
struct Unknown {
  std::string reason;
};
OLVA_JSON_RECORD_STYLED(Unknown, base::json::record_style().deny_unknown(), reason)

/// An account's sign-in standing, tagged by "state".
struct Standing : std::variant<SignedIn, SignedOut, Provider, Unknown> {
  using variant::variant;
};
OLVA_JSON_UNION(Standing, base::json::internally_tagged("state").named("Standing"))

/// One account of a coding agent.
struct Account {
  std::string agent;
  std::optional<std::string> connection;
  std::string name;
  Standing standing;
};
OLVA_JSON_RECORD_STYLED(Account, base::json::record_style("Account").deny_unknown(), agent,
                        (connection, base::json::defaulted), name, standing)

/// A saved adapter authorization: the adapter's command, its package, its own state (kept as any
/// JSON value) and when it expires (Unix seconds).
struct Saved {
  std::vector<std::string> command;
  std::optional<common::Package> package;
  base::json::Value state;
  std::optional<std::uint64_t> expires_at;
};
OLVA_JSON_RECORD_STYLED(Saved, base::json::record_style("Saved").deny_unknown(), command,
                        (package, base::json::defaulted), state, (expires_at, base::json::defaulted))

}  // namespace olva::core::agents

namespace olva::core::agents {

struct Connection;

/// The account rows `olva agents accounts <agent> --json` printed: one array, then only white space.
base::Result<std::vector<Account>> read_account_rows(std::string_view text);

/// A stored saved authorization: one object, then only white space.
base::Result<Saved> read_saved(std::string_view text);

}  // namespace olva::core::agents

#include "base/async/runtime.h"
#include "core/agents/machine_query.h"

namespace olva::core::agents {

/// The row of one account: a provider connection stands as `Provider` without asking anything;
/// otherwise the agent's tool is asked. None for the agent's own account when its tool is not there.
base::async::Task<std::optional<Account>> account_standing(std::string agent, std::optional<Connection> saved);

/// Makes sure a machine runs a console program this one can talk to.
using EnsureMachineRuntime = std::function<base::async::Task<base::Result<void>>(std::string machine)>;

/// Every account of the agent, its own first, then one per saved connection of that agent in
/// stored order; here the checks run together and a subscription connection's label follows the
/// name its vendor reports. With a machine, that machine's console program is asked.
base::async::Task<base::Result<std::vector<Account>>> read_agent_accounts(std::string agent,
                                                                          std::optional<std::string> machine,
                                                                          ProgressSink progress = {},
                                                                          EnsureMachineRuntime ensure_runtime = {});

/// Nothing when no Claude settings file that Claude reads in `folder` (or in its project, or the
/// connection's own `settings.json`) can override the saved connection's account; else the finding.
std::optional<std::string> check_claude_account_settings(const Connection& saved, const std::filesystem::path& folder);

}  // namespace olva::core::agents
