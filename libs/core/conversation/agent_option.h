#pragma once
// The pane's agent picker, the session option "olva:agent": one choice per agent the pane can run,
// the managed agent's entry completed from its model catalogue, and every agent with saved accounts
// split into one choice per account.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/agents/connections.h"
#include "core/conversation/agent_texts.h"
#include "core/pane/protocol/update.h"

namespace olva::core::conversation {

/// An agent offered in the picker: its id and its name.
struct OfferedAgent {
  std::string id;
  std::string label;
};

/// The managed agent's model catalogue as the host holds it: nothing read yet, the read's error,
/// or the default model and one choice per model.
struct ManagedCatalogue {
  struct Models {
    std::string default_model;
    std::vector<pane::protocol::Choice> choices;
  };
  std::variant<std::monostate, std::string, Models> value;
};

/// How an agent reports the account it is signed in with.
struct AccountIdentity {
  enum class Kind { chatgpt, anthropic, api_key, other };
  Kind kind = Kind::other;
  std::optional<std::string> text;
};

/// "olva-ai/<model>", "<agent>/<connection>", or the plain id.
std::string agent_ref_text(const AgentRef& ref);

/// The label of a signed-in account: its own text, else "ChatGPT account", "Anthropic account",
/// "API key" (never the key itself).
std::string account_identity_label(const AccountIdentity& identity);

/// The agents that have saved connections, in byte order, once each.
std::set<std::string> connection_agents(const std::vector<agents::Connection>& saved);

/// The base picker: `current` the agent text, one choice per offered agent ("Olva" for olva-ai,
/// "Your agents" for the others).
pane::protocol::SessionOption build_agent_option(const std::string& current, const std::vector<OfferedAgent>& offered);

/// The base picker with the managed agent's entry completed from the catalogue.
pane::protocol::SessionOption add_olva_ai_choices(const std::string& current, const std::optional<std::string>& model,
                                                  const std::vector<OfferedAgent>& offered,
                                                  const ManagedCatalogue& catalogue);

/// Every agent with saved connections split into its own account and one choice per connection;
/// a current connection no longer saved gets a choice saying so.
pane::protocol::SessionOption add_account_choices(pane::protocol::SessionOption option,
                                                  const std::optional<std::string>& current_connection,
                                                  const std::vector<agents::Connection>& saved,
                                                  const std::map<std::string, std::string>& own_labels);

}  // namespace olva::core::conversation
