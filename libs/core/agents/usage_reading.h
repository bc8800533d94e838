#pragma once
// Reading an agent account's subscription usage: Claude's from Anthropic's OAuth usage endpoint,
// Codex's from its app server's rate limits, here or by asking another machine's console program.
// Unsupported agents, provider connections and signed-out accounts are readings, not failures.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/async/runtime.h"
#include "base/json/value.h"
#include "base/result.h"
#include "core/agents/machine_query.h"
#include "core/agents/usage.h"

namespace olva::core::agents {

/// Anthropic's API: `OLVA_ANTHROPIC_API`, else the public one.
std::string anthropic_api_base();

/// A Claude JSON file: none when it does not exist; "Could not read this connection's Claude
/// configuration" or "This connection's Claude configuration is invalid" otherwise.
base::Result<std::optional<base::json::Value>> read_claude_json_file(const std::filesystem::path& path);

/// Claude's configuration folder: a saved connection's own, else `CLAUDE_CONFIG_DIR` when set and
/// not empty, else `<home>/.claude`.
base::Result<std::filesystem::path> claude_config_dir(const std::optional<std::string>& connection);

/// The identity and availability of a Claude account (its own, or a saved subscription connection's).
base::async::Task<base::Result<std::pair<std::optional<AgentIdentity>, Availability>>> read_claude_usage(
    std::optional<std::string> connection);

/// How long Codex's app server may take to answer the usage reading.
inline constexpr auto kCodexUsageLimit = std::chrono::seconds(20);

/// One reading of the agent account's usage, here or on `machine`.
base::async::Task<base::Result<UsageSnapshot>> read_subscription_usage(std::string agent,
                                                                       std::optional<std::string> connection,
                                                                       std::optional<std::string> machine,
                                                                       ProgressSink progress = {});

/// The command line that reads usage on another machine.
std::string usage_command_line(const std::string& agent, const std::optional<std::string>& connection);

/// The last readings per agent, connection and machine (`<data home>/usage-cache.json`, changed
/// under its lock): a failed reading hands out the earlier snapshot, marked stale with the
/// failure's text; a fresh snapshot is kept. "The usage cache is unavailable" when the lock cannot
/// be taken.
base::Result<UsageSnapshot> settle_usage_reading(const std::string& agent, const std::optional<std::string>& connection,
                                                 const std::optional<std::string>& machine,
                                                 base::Result<UsageSnapshot> fresh);

/// How long a usage reading is reused within this process.
inline constexpr auto kUsageReuseLimit = std::chrono::seconds(300);

/// The reading of (agent, connection, machine) this process took less than five minutes ago; an
/// empty connection id names no connection, here and below.
std::optional<UsageSnapshot> reused_agent_usage(const std::string& agent, const std::optional<std::string>& connection,
                                                const std::optional<std::string>& machine);
void remember_agent_usage(const std::string& agent, const std::optional<std::string>& connection,
                          const std::optional<std::string>& machine, UsageSnapshot snapshot);
/// After the account behind an agent may have changed: the next usage display reads afresh rather
/// than show the previous account's numbers.
void forget_agent_usage(const std::string& agent, const std::optional<std::string>& connection,
                        const std::optional<std::string>& machine);

}  // namespace olva::core::agents
