#pragma once
// What an agent process started through a saved connection gets: the connection's own folder as
// its configuration folder, an environment cleaned of the person's provider settings, and for
// Codex the overrides that pin a subscription account.

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/async/child.h"
#include "base/json/value.h"
#include "base/result.h"
#include "core/agents/connections.h"

namespace olva::core::agents {

/// The variables no process started through a connection inherits.
extern const std::array<std::string_view, 33> connection_provider_names;

/// Checks the connection, makes the agent connections folder and the connection's own folder
/// (refusing symbolic links), and gives the folder variable (`CODEX_HOME` or `CLAUDE_CONFIG_DIR`)
/// with the folder.
base::Result<std::pair<std::string, std::filesystem::path>> connection_folder_environment(const Connection& connection);

/// The `shell_environment_policy.set.` entries of this program's own `CODEX_CONFIG`, then
/// "allow_login_shell" = false.
base::Result<base::json::Object> inherited_codex_shell_config();

/// Sets `model_provider` = "openai" and `forced_login_method` = "chatgpt" in the folder's
/// `config.toml`, keeping the rest of it.
base::Result<void> pin_codex_subscription_config(const std::filesystem::path& folder);

/// Gives the command the connection's folder and cleaned environment (and for Codex its
/// `CODEX_CONFIG`, and for a subscription `MODEL_PROVIDER`).
base::Result<void> apply_connection_environment(base::async::Command& command, const Connection& connection);

/// For a Codex subscription, the `-c` arguments that pin the account for a command-line run.
void add_codex_subscription_overrides(base::async::Command& command, const Connection& connection);

/// What a provider integration supplies to an agent: environment variable -> value, in ascending
/// order of the names.
using AgentCredentials = std::map<std::string, std::string>;

/// The Codex configuration of a provider connection: the inherited shell policy, then the
/// `olva-connection` provider at the setup's endpoint (the OpenAI API without one), keyed by
/// `api-key` for Azure, else by `OPENAI_API_KEY`, and the deployment as the model.
base::Result<base::json::Object> codex_provider_config(const Connection& connection, bool azure);

/// Gives a command already prepared for the connection the provider's credentials: for Claude its
/// endpoint and deployment, for Codex its provider configuration (also written, less the shell
/// policy, to the connection folder's `config.toml`).
base::Result<void> apply_provider_credentials(base::async::Command& command, const Connection& connection,
                                              const AgentCredentials& credentials);

}  // namespace olva::core::agents
