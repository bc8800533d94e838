/*
 * Builds the picker from which a client chooses the pane's agent, along with the texts that name
 * agents and accounts. The choices grow in layers: one per offered agent, then the managed agent's
 * entry replaced by its models, then one more for each saved account. The account layer takes a
 * finished option and matches connections against its choice values. Everything is computed from
 * the arguments, with no shared state. Each layer normalizes the option again after changing it,
 * and a label that must survive is set after that.
 */
#include "core/conversation/agent_option.h"

#include "core/acp/session_options.h"
#include "core/agents/builtin_agents.h"

namespace olva::core::conversation {

namespace protocol = pane::protocol;

namespace {

std::string group_of(std::string_view agent) { return agent == "olva-ai" ? "Olva" : "Your agents"; }

}  // namespace

// Gives "olva-ai/m1" for a managed model, "full/work" for an agent with a connection and "full"
// for a plain one. The last line relies on Plain being the only case left, as `std::get` throws on
// another.
std::string agent_ref_text(const AgentRef& ref) {
  if (const auto* managed = std::get_if<AgentRef::Managed>(&ref.value)) return "olva-ai/" + std::string(managed->model);
  if (const auto* with = std::get_if<AgentRef::WithConnection>(&ref.value))
    return std::string(with->agent) + "/" + std::string(with->connection);
  return std::string(std::get<AgentRef::Plain>(ref.value).agent);
}

std::string account_identity_label(const AccountIdentity& identity) {
  using K = AccountIdentity::Kind;
  // The order matters: an API key is named as such even when there is a text, and a text wins over
  // the general names below. What remains, with neither, gives an empty label.
  if (identity.kind == K::api_key) return "API key";
  if (identity.text) return *identity.text;
  if (identity.kind == K::chatgpt) return "ChatGPT account";
  if (identity.kind == K::anthropic) return "Anthropic account";
  return "";
}

std::set<std::string> connection_agents(const std::vector<agents::Connection>& saved) {
  std::set<std::string> out;
  for (const auto& c : saved) out.insert(c.agent);
  return out;
}

protocol::SessionOption build_agent_option(const std::string& current, const std::vector<OfferedAgent>& offered) {
  protocol::SessionOption o;
  o.id = "olva:agent";
  o.name = "Agent";
  o.kind = protocol::SessionOptionKind::agent;
  o.description =
      "Which agent program runs in this pane. The conversation comes with it, retold to the new agent as a record "
      "rather than its own memory";
  o.current = current;
  for (const auto& agent : offered) o.choices.push_back({agent.id, agent.label, std::nullopt, group_of(agent.id), std::nullopt});
  acp::normalize_session_option(o);
  return o;
}

protocol::SessionOption add_olva_ai_choices(const std::string& current, const std::optional<std::string>& model,
                                            const std::vector<OfferedAgent>& offered, const ManagedCatalogue& catalogue) {
  auto option = build_agent_option(current, offered);
  auto managed = std::find_if(option.choices.begin(), option.choices.end(),
                              [](const protocol::Choice& c) { return c.value == "olva-ai"; });
  // When the managed agent is not offered, the catalogue adds nothing.
  if (managed == option.choices.end()) return option;
  if (std::holds_alternative<std::monostate>(catalogue.value)) {
    managed->description = "Models served by Olva. Sign in to use your organization's credits.";
  } else if (const auto* error = std::get_if<std::string>(&catalogue.value)) {
    managed->description = *error;
  } else {
    const auto& models = std::get<ManagedCatalogue::Models>(catalogue.value);
    // `erase` returns the position after the removed entry, so the models take its place: full,
    // olva-ai, plain becomes full, olva-ai/m1, olva-ai/m2, plain. `managed` must not be used after
    // this.
    auto at = option.choices.erase(managed);
    option.choices.insert(at, models.choices.begin(), models.choices.end());
    // The bare "olva-ai" is no longer among the choices, so the current value must name a model:
    // the one in use, or else the catalogue's default.
    if (current == "olva-ai") option.current = "olva-ai/" + model.value_or(models.default_model);
  }
  acp::normalize_session_option(option);
  if (current == "olva-ai") option.label = model ? "Olva AI: " + *model : "Olva AI";
  return option;
}

protocol::SessionOption add_account_choices(protocol::SessionOption option,
                                            const std::optional<std::string>& current_connection,
                                            const std::vector<agents::Connection>& saved,
                                            const std::map<std::string, std::string>& own_labels) {
  if (!current_connection && saved.empty()) return option;
  // Read before `option.current` is replaced further down.
  const std::string current_agent(selected_agent(split_agent_ref(option.current)));
  std::vector<protocol::Choice> choices;
  for (const auto& choice : option.choices) {
    std::vector<const agents::Connection*> theirs;
    for (const auto& c : saved)
      if (c.agent == choice.value) theirs.push_back(&c);
    if (theirs.empty()) {
      choices.push_back(choice);
      continue;
    }
    // The agent's plain value stays first and stands for its own account; only its name and
    // description change.
    auto own = choice;
    if (auto label = own_labels.find(choice.value); label != own_labels.end()) own.name = choice.name + ", " + label->second;
    own.description = "Its own account on this machine";
    choices.push_back(std::move(own));
    for (const auto* c : theirs) {
      protocol::Choice account;
      account.value = choice.value + "/" + c->id;
      account.name = choice.name + ", " + (c->label.empty() ? std::string("not signed in") : c->label);
      if (agents::is_provider(*c)) account.description = "Uses your provider's billing or your own inference server";
      account.group = choice.group;
      choices.push_back(std::move(account));
    }
  }
  option.choices = std::move(choices);
  if (!current_connection) {
    const std::string label = option.label;
    acp::normalize_session_option(option);
    // The current agent's entry was renamed only if it has saved accounts. Otherwise the earlier
    // label returns, such as "Olva AI: m1".
    if (!connection_agents(saved).contains(current_agent)) option.label = label;
    return option;
  }
  const std::string reference = current_agent + "/" + *current_connection;
  const bool present = std::any_of(option.choices.begin(), option.choices.end(),
                                   [&](const protocol::Choice& c) { return c.value == reference; });
  // The account in use may have been removed from the saved ones. An entry for it keeps the
  // current value among the choices.
  if (!present)
    option.choices.push_back({reference, std::string(agents::agent_display_name(current_agent)) + ", account no longer here",
                              "This account is no longer saved on this machine. Choose another.", group_of(current_agent),
                              std::nullopt});
  option.current = reference;
  acp::normalize_session_option(option);
  return option;
}

}  // namespace olva::core::conversation
