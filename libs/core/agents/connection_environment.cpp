#include "core/agents/connection_environment.h"

#include <toml++/toml.h>

#include <sstream>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/text.h"
#include "core/agents/managed_codex.h"

namespace olva::core::agents {

namespace fs = std::filesystem;
namespace json = base::json;
using base::ErrorKind;

const std::array<std::string_view, 33> connection_provider_names = {
    "OPENAI_API_KEY",
    "CODEX_API_KEY",
    "OPENAI_BASE_URL",
    "AZURE_OPENAI_API_KEY",
    "AZURE_OPENAI_ENDPOINT",
    "CODEX_HOME",
    "CODEX_CONFIG",
    "MODEL_PROVIDER",
    "DEFAULT_AUTH_REQUEST",
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_CUSTOM_HEADERS",
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_MODEL",
    "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL",
    "CLAUDE_CONFIG_DIR",
    "CLAUDE_CODE_OAUTH_TOKEN",
    "CLAUDE_CODE_API_KEY_HELPER_TTL_MS",
    "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX",
    "CLAUDE_CODE_USE_FOUNDRY",
    "CLAUDE_CODE_USE_ANTHROPIC_AWS",
    "CLAUDE_CODE_USE_MANTLE",
    "ANTHROPIC_PROFILE",
    "CLAUDE_MODEL_CONFIG",
    "CLAUDE_CODE_OAUTH_TOKEN_FILE_DESCRIPTOR",
    "CLAUDE_CODE_API_KEY_FILE_DESCRIPTOR",
    "ANTHROPIC_FOUNDRY_API_KEY",
    "ANTHROPIC_FOUNDRY_BASE_URL",
    "ANTHROPIC_FOUNDRY_RESOURCE",
    "CLAUDECODE",
};

namespace {

base::Error message(std::string text) { return base::Error(ErrorKind::invalid_input, std::move(text)); }

constexpr std::string_view kShellPolicyPrefix = "shell_environment_policy.set.";

}  // namespace

base::Result<std::pair<std::string, fs::path>> connection_folder_environment(const Connection& connection) {
  if (auto broken = validate_agent_connection(connection)) return base::fail(message(*broken));
  fs::path all = OLVA_TRY(agent_connections_dir());
  OLVA_TRY(prepare_agent_connections_folder(all));
  fs::path own = all / connection.id;
  OLVA_TRY(prepare_agent_connections_folder(own));
  return std::pair{std::string(connection.agent == "codex" ? "CODEX_HOME" : "CLAUDE_CONFIG_DIR"), own};
}

base::Result<json::Object> inherited_codex_shell_config() {
  json::Object out;
  const char* inherited = std::getenv("CODEX_CONFIG");
  if (inherited && base::is_valid_utf8(inherited)) {
    auto parsed = json::parse(inherited);
    if (!parsed || !parsed->is_object()) return base::fail(message("The inherited Codex shell configuration is invalid"));
    for (const auto& member : parsed->as_object())
      if (std::string_view(member.key).starts_with(kShellPolicyPrefix)) out.insert(member.key, member.value);
  }
  out.insert("allow_login_shell", false);
  return out;
}

base::Result<void> pin_codex_subscription_config(const fs::path& folder) {
  fs::path file = folder / "config.toml";
  auto text = read_text_if_present(file);
  if (!text) return base::fail(message("Could not read the saved Codex account configuration"));
  toml::table table;
  try {
    table = toml::parse(*text);
  } catch (const toml::parse_error&) {
    return base::fail(message("The saved Codex account has invalid configuration"));
  }
  table.insert_or_assign("model_provider", "openai");
  table.insert_or_assign("forced_login_method", "chatgpt");
  std::ostringstream out;
  out << table << "\n";
  return write_file_atomically(file, out.str());
}

base::Result<void> apply_connection_environment(base::async::Command& command, const Connection& connection) {
  auto [variable, folder] = OLVA_TRY(connection_folder_environment(connection));
  for (auto name : connection_provider_names) command.env_remove(std::string(name));
  command.env(variable, folder.string());
  if (connection.agent != "codex") return {};
  json::Object overrides = OLVA_TRY(inherited_codex_shell_config());
  if (!is_provider(connection)) {
    overrides.insert("model_provider", "openai");
    overrides.insert("forced_login_method", "chatgpt");
    command.env("MODEL_PROVIDER", "openai");
    OLVA_TRY(pin_codex_subscription_config(folder));
  }
  command.env("CODEX_CONFIG", json::write(json::Value(std::move(overrides))));
  return {};
}

void add_codex_subscription_overrides(base::async::Command& command, const Connection& connection) {
  if (connection.agent != "codex" || is_provider(connection)) return;
  command.args({"-c", "model_provider=\"openai\"", "-c", "forced_login_method=\"chatgpt\""});
}

base::Result<json::Object> codex_provider_config(const Connection& connection, bool azure) {
  const auto& provider = std::get<setup::Provider>(connection.setup);
  json::Object config = OLVA_TRY(inherited_codex_shell_config());
  json::Object table;
  table.insert("name", connection.label);
  table.insert("base_url", provider.endpoint.value_or("https://api.openai.com/v1"));
  table.insert("wire_api", "responses");
  table.insert("requires_openai_auth", false);
  if (azure) table.insert("env_http_headers", json::Object{{"api-key", "AZURE_OPENAI_API_KEY"}});
  else table.insert("env_key", "OPENAI_API_KEY");
  config.insert("model_provider", "olva-connection");
  config.insert("model_providers", json::Object{{"olva-connection", std::move(table)}});
  if (provider.deployment) config.insert("model", *provider.deployment);
  return config;
}

base::Result<void> apply_provider_credentials(base::async::Command& command, const Connection& connection,
                                              const AgentCredentials& credentials) {
  const auto& provider = std::get<setup::Provider>(connection.setup);
  if (credentials.empty()) return base::fail(message("This integration does not supply credentials to an agent"));
  for (const char* reserved : {"CLAUDE_CONFIG_DIR", "CODEX_CONFIG", "CODEX_HOME"})
    if (credentials.contains(reserved))
      return base::fail(message("The integration must not override the agent connection's configuration directory"));
  for (const auto& [name, value] : credentials) command.env(name, value);
  if (connection.agent == "claude") {
    if (provider.endpoint) command.env("ANTHROPIC_BASE_URL", *provider.endpoint);
    if (provider.deployment) command.env("ANTHROPIC_MODEL", *provider.deployment);
    return {};
  }
  const bool azure = credentials.contains("AZURE_OPENAI_API_KEY");
  if (azure && !provider.endpoint) return base::fail(message("An Azure Codex connection needs its explicit Azure endpoint"));
  if (!azure && !credentials.contains("OPENAI_API_KEY"))
    return base::fail(message("A Codex provider integration must supply OPENAI_API_KEY or AZURE_OPENAI_API_KEY"));
  json::Object config = OLVA_TRY(codex_provider_config(connection, azure));
  // The shell policy reaches Codex only through its environment, never the saved file.
  json::Object stored;
  for (const auto& m : config)
    if (!std::string_view(m.key).starts_with("shell_environment_policy")) stored.insert(m.key, m.value);
  fs::path folder = OLVA_TRY(agent_connection_dir(connection.id));
  OLVA_TRY(write_file_atomically(folder / "config.toml", OLVA_TRY(toml_text_of(stored))));
  command.env("CODEX_CONFIG", json::write(json::Value(std::move(config))));
  command.env("MODEL_PROVIDER", "olva-connection");
  return {};
}

}  // namespace olva::core::agents
