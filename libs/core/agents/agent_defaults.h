#pragma once
// The agent, connection, model, effort and mode with which new chats and private chats start:
// the table `agent_defaults` of the user's `config.toml`, changed under `config.lock` and written
// back in place, so the rest of the file (other settings, comments, layout) stays as it was.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "base/result.h"

namespace olva::core::agents {

/// One standing choice; empty texts were never set.
struct ModelProfile {
  std::string agent;
  std::optional<std::string> connection;
  std::string model;
  std::string effort;
  std::string mode;
  friend bool operator==(const ModelProfile&, const ModelProfile&) = default;
};

struct AgentDefaults {
  ModelProfile default_model;
  ModelProfile private_model;
  friend bool operator==(const AgentDefaults&, const AgentDefaults&) = default;
};

/// The agent and model a person picked in a conversation.
struct ModelPick {
  std::string agent;
  std::optional<std::string> connection;
  std::string model;
};
OLVA_JSON_RECORD(ModelPick, agent, connection, model)

/// The defaults in a settings text (two empty profiles without the table); else
/// "Invalid agent defaults: <why>".
base::Result<AgentDefaults> read_agent_defaults(std::string_view config_text);

/// The two profiles as the TOML tables `[agent_defaults.default_model]` and
/// `[agent_defaults.private_model]`.
std::string encode_agent_defaults(const AgentDefaults& defaults);

/// `text` with its `agent_defaults` table replaced by `defaults`, every other line kept; else
/// "Invalid configuration: <why>" for a text that is not TOML.
base::Result<std::string> replace_agent_defaults(std::string_view text, const AgentDefaults& defaults);

/// Writes the defaults into the file in place (the caller holds the configuration lock).
base::Result<void> write_agent_defaults(const std::filesystem::path& config, const AgentDefaults& defaults);

/// Whether the new defaults newly choose `olva-ai` on a computer that is not signed in.
base::Result<void> require_sign_in_for_olva_ai(const AgentDefaults& changed, const AgentDefaults& stored,
                                               bool signed_in);

/// Replaces both profiles of `config` (by default the user's `config.toml`).
base::Result<void> save_agent_defaults(const AgentDefaults& defaults, bool signed_in,
                                       std::optional<std::filesystem::path> config = std::nullopt);

/// Makes a pick in a conversation the default for new chats, unless it is the private choice.
base::Result<void> pick_model_for_new_chats(const ModelPick& pick, bool signed_in,
                                            std::optional<std::filesystem::path> config = std::nullopt);

/// The command line that makes the pick on another machine.
std::string pick_model_command_line(const ModelPick& pick);

}  // namespace olva::core::agents
