#pragma once
// Subscription usage of an agent account: the snapshot records (a wire format between machines,
// printed by `olva agents usage <agent> --json`), and the readers that turn the vendors' own
// answers (Anthropic's usage endpoint, the Codex app server's rate limits) into usage windows.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "base/json/value.h"
#include "base/result.h"

namespace olva::core::agents {

/// One usage window of a subscription.
struct Window {
  std::string label;
  double used_percent = 0;
  std::optional<std::int64_t> resets_at;
  std::optional<std::uint64_t> duration_seconds;
  friend bool operator==(const Window&, const Window&) = default;
};
OLVA_JSON_RECORD(Window, label, used_percent, (resets_at, base::json::defaulted),
                 (duration_seconds, base::json::defaulted))

namespace availability {
struct Reported {
  std::vector<Window> windows;
  friend bool operator==(const Reported&, const Reported&) = default;
};
OLVA_JSON_RECORD(Reported, windows)
struct Unsupported {
  std::string reason;
  friend bool operator==(const Unsupported&, const Unsupported&) = default;
};
OLVA_JSON_RECORD(Unsupported, reason)
struct SignedOut {
  friend bool operator==(const SignedOut&, const SignedOut&) = default;
};
OLVA_JSON_RECORD(SignedOut)
}  // namespace availability

/// What an account reports about its limits.
struct Availability : std::variant<availability::Reported, availability::Unsupported, availability::SignedOut> {
  using variant::variant;
};
OLVA_JSON_UNION(Availability, base::json::externally_tagged())

namespace identity {
struct Chatgpt {
  std::optional<std::string> email;
  friend bool operator==(const Chatgpt&, const Chatgpt&) = default;
};
OLVA_JSON_RECORD(Chatgpt, (email, base::json::defaulted))
struct Anthropic {
  std::optional<std::string> email;
  friend bool operator==(const Anthropic&, const Anthropic&) = default;
};
OLVA_JSON_RECORD(Anthropic, (email, base::json::defaulted))
struct ApiKey {
  friend bool operator==(const ApiKey&, const ApiKey&) = default;
};
OLVA_JSON_RECORD(ApiKey)
struct Other {
  std::string kind;
  friend bool operator==(const Other&, const Other&) = default;
};
OLVA_JSON_RECORD(Other, kind)
}  // namespace identity

/// Whose account a reading belongs to.
struct AgentIdentity : std::variant<identity::Chatgpt, identity::Anthropic, identity::ApiKey, identity::Other> {
  using variant::variant;
};
OLVA_JSON_UNION(AgentIdentity, base::json::externally_tagged())

/// One reading of an agent account's subscription usage.
struct UsageSnapshot {
  std::string agent;
  std::optional<std::string> connection;
  std::int64_t observed_at = 0;
  std::optional<AgentIdentity> identity;
  Availability availability;
  bool stale = false;
  std::optional<std::string> error;
};
OLVA_JSON_RECORD(UsageSnapshot, agent, (connection, base::json::defaulted), observed_at,
                 (identity, base::json::defaulted), availability, stale, (error, base::json::defaulted))

/// A snapshot read now, fresh (not stale, no error).
UsageSnapshot new_usage_snapshot(std::string agent, std::optional<std::string> connection,
                                 std::optional<AgentIdentity> identity, Availability availability);

/// A `UsageSnapshot` document: one JSON value, then only white space.
base::Result<UsageSnapshot> read_usage_snapshot(std::string_view text);

/// `Unsupported`: "Subscription limits do not apply to this API or cloud connection".
Availability subscription_limits_not_applicable();

/// `Reported` with the windows, or `Unsupported` "The provider did not report subscription limits".
Availability windows_availability(std::vector<Window> windows);

/// A reset time: none for null or absent, positive integer seconds, or an RFC 3339 time after 1970.
base::Result<std::optional<std::int64_t>> parse_reset_time(const base::json::Value* value);

/// The windows of Anthropic's usage answer ("limits", else the older per-window keys).
base::Result<std::vector<Window>> read_claude_usage_windows(const base::json::Value& reply);

/// Appends the "primary" and "secondary" windows of one Codex rate-limit snapshot.
base::Result<void> read_codex_windows(const base::json::Value* snapshot, const std::optional<std::string>& prefix,
                                      std::vector<Window>& windows);

/// The identity and availability in the Codex app server's account answer with "rateLimits" added.
base::Result<std::pair<std::optional<AgentIdentity>, Availability>> read_codex_usage(const base::json::Value& reply);

/// A setting of Claude's: this process's variable (when `use_environment` and set, not empty),
/// else a text of the settings' "env" object.
std::optional<std::string> claude_setting_value(bool use_environment, const base::json::Value* settings,
                                                const std::string& name);

/// Whether Claude reaches an API or a cloud provider, to which subscription limits do not apply.
bool claude_uses_api_or_cloud(const base::json::Value* settings, bool use_environment);

}  // namespace olva::core::agents
