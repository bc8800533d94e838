#pragma once
// Choices named in a person's own words: which session option value a model, mode, level or
// account text names; the options a saved model profile stands for; and the launch choice an
// agent text with its option settings gives.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/agents/agent_defaults.h"
#include "core/pane/protocol/update.h"

namespace olva::core::conversation {

/// What a wanted value resolved to among the options.
struct OptionChoice {
  /// Set option `option` to `value`.
  struct Set {
    std::string option;
    std::string value;
    bool operator==(const Set&) const = default;
  };
  /// The value is already in force (or waiting to be).
  struct InForce {
    bool operator==(const InForce&) const = default;
  };
  /// Nothing fits; the sentence says what is there.
  struct Refused {
    std::string text;
    bool operator==(const Refused&) const = default;
  };
  std::variant<Set, InForce, Refused> value;
  bool operator==(const OptionChoice&) const = default;
};

/// The word a kind has in sentences ("model", "thinking level", "mode", "agent", "account", ...).
std::string_view option_kind_name(pane::protocol::SessionOptionKind kind);

/// Finds the choice `wanted` names in the first option of `kind` (exact value first, then value or
/// name without ASCII case); accounts (kind connection) are found among the agent option's choices.
OptionChoice resolve_option_choice(const std::vector<pane::protocol::SessionOption>& options,
                                   pane::protocol::SessionOptionKind kind, std::string_view wanted);

/// The options of a saved model profile: model, effort, mode, each only when set.
std::vector<pane::protocol::SessionOption> options_from_model_profile(const agents::ModelProfile& profile);

/// One option setting that comes with an agent request.
struct AgentOption {
  enum class Kind { model, effort, mode };
  Kind kind = Kind::model;
  std::string value;
  bool operator==(const AgentOption&) const = default;
};

/// A chat asked for with one agent text and its option settings.
struct AgentRequest {
  std::vector<AgentOption> options;
  std::optional<std::string> agent;
};

/// What a request gives the chat as its agent, connection and options.
struct AgentLaunchChoice {
  std::optional<std::string> agent;
  std::optional<std::string> connection;
  std::vector<AgentOption> options;
  bool operator==(const AgentLaunchChoice&) const = default;
};

/// "claude"/"codex" with "/<connection>" name a saved connection; "olva-ai/<model>" replaces the
/// model options with that model, last.
AgentLaunchChoice resolve_agent_request(const AgentRequest& request);

}  // namespace olva::core::conversation
