/*
 * Turns a person's words, a saved profile or an agent text into concrete option values, without
 * applying them. resolve_option_choice searches the first option of the wanted kind, or hands
 * accounts to resolve_account, which searches the agent option instead; both finish in `chosen`,
 * which separates a value already in force from one to set. options_from_model_profile and
 * resolve_agent_request are independent of that path and prepare options for a profile and a
 * launch.
 */
#include "core/conversation/option_choice.h"

#include "core/conversation/agent_texts.h"

namespace olva::core::conversation {

namespace protocol = pane::protocol;
using protocol::SessionOptionKind;

namespace {

// Changes A to Z alone, whatever the locale; bytes of non-ASCII characters pass through and so
// must match exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// A pending value hides the current one: asking for it again gives InForce, while asking for the
// old current value gives a Set. The reference points into `option`.
const std::string& in_force(const protocol::SessionOption& option) { return option.pending ? *option.pending : option.current; }

// The pointer refers into `options` and is null when no option has that kind.
const protocol::SessionOption* first_of_kind(const std::vector<protocol::SessionOption>& options, SessionOptionKind kind) {
  for (const auto& o : options)
    if (o.kind == kind) return &o;
  return nullptr;
}

OptionChoice chosen(const protocol::SessionOption& option, const std::string& value) {
  if (value == in_force(option)) return {OptionChoice::InForce{}};
  return {OptionChoice::Set{option.id, value}};
}

// Just the accounts of the agent in force are considered. With "codex/work" in force, "home
// account" fits the choice "codex/home" named "Codex, Home Account", so the result sets the agent
// option to "codex/home".
OptionChoice resolve_account(const std::vector<protocol::SessionOption>& options, std::string_view wanted) {
  const auto* agent_option = first_of_kind(options, SessionOptionKind::agent);
  if (!agent_option) return {OptionChoice::Refused{"this agent has no account to set"}};
  const auto current_ref = split_agent_ref(in_force(*agent_option));
  const std::string current(selected_agent(current_ref));
  for (const auto& choice : agent_option->choices) {
    const auto ref = split_agent_ref(choice.value);
    if (const auto* with = std::get_if<AgentRef::WithConnection>(&ref.value)) {
      if (with->agent != current) continue;
      std::string_view name = choice.name;
      // The account's name is what follows the last ", " in the choice name, or the whole name
      // when there is none.
      const auto comma = name.rfind(", ");
      const std::string_view account = comma == std::string_view::npos ? name : name.substr(comma + 2);
      // The connection id must match exactly, the name without ASCII case; the first choice
      // fitting either way wins.
      if (with->connection == wanted || equal_ignoring_ascii_case(account, wanted)) return chosen(*agent_option, choice.value);
    } else if (const auto* plain = std::get_if<AgentRef::Plain>(&ref.value)) {
      // An empty text asks for the agent's own account, which is the choice without a connection.
      if (plain->agent == current && wanted.empty()) return chosen(*agent_option, choice.value);
    }
  }
  return {OptionChoice::Refused{"no account called " + std::string(wanted) + " here"}};
}

}  // namespace

std::string_view option_kind_name(SessionOptionKind kind) {
  switch (kind) {
    case SessionOptionKind::model: return "model";
    case SessionOptionKind::thought_level: return "thinking level";
    case SessionOptionKind::mode: return "mode";
    case SessionOptionKind::agent: return "agent";
    case SessionOptionKind::connection: return "account";
    case SessionOptionKind::folder: return "folder";
    case SessionOptionKind::other: return "option";
    case SessionOptionKind::preference: return "setting";
  }
  return "option";
}

OptionChoice resolve_option_choice(const std::vector<protocol::SessionOption>& options, SessionOptionKind kind,
                                   std::string_view wanted) {
  if (kind == SessionOptionKind::connection) return resolve_account(options, wanted);
  const auto* option = first_of_kind(options, kind);
  if (!option) return {OptionChoice::Refused{"this agent has no " + std::string(option_kind_name(kind)) + " to set"}};
  // All exact values are tried before any loose match. If "opus" is named "Sonnet" and listed
  // ahead of the value "sonnet", a single combined pass would pick "opus" for "sonnet".
  for (const auto& choice : option->choices)
    if (choice.value == wanted) return chosen(*option, choice.value);
  for (const auto& choice : option->choices)
    if (equal_ignoring_ascii_case(choice.value, wanted) || equal_ignoring_ascii_case(choice.name, wanted))
      return chosen(*option, choice.value);
  std::string values;
  for (std::size_t i = 0; i < option->choices.size(); ++i) values += (i ? ", " : "") + option->choices[i].value;
  return {OptionChoice::Refused{"no " + std::string(option_kind_name(kind)) + " called " + std::string(wanted) +
                                " here: " + values}};
}

std::vector<protocol::SessionOption> options_from_model_profile(const agents::ModelProfile& profile) {
  std::vector<protocol::SessionOption> out;
  for (const auto& [name, kind, text] :
       {std::tuple<std::string_view, SessionOptionKind, const std::string&>{"Model", SessionOptionKind::model, profile.model},
        {"Effort", SessionOptionKind::thought_level, profile.effort},
        {"Mode", SessionOptionKind::mode, profile.mode}}) {
    // An empty profile text means the value is not set, so it yields no option.
    if (text.empty()) continue;
    protocol::SessionOption o;
    o.name = std::string(name);
    // The id is the lowercased name, so "Effort" gives "effort".
    for (char c : name) o.id.push_back(lower(c));
    o.kind = kind;
    o.current = text;
    o.label = text;
    out.push_back(std::move(o));
  }
  return out;
}

AgentLaunchChoice resolve_agent_request(const AgentRequest& request) {
  // Starts from the request's own options, which is also the full answer when no agent is named.
  AgentLaunchChoice out{std::nullopt, std::nullopt, request.options};
  if (!request.agent) return out;
  const auto ref = split_agent_ref(*request.agent);
  if (const auto* with = std::get_if<AgentRef::WithConnection>(&ref.value)) {
    out.agent = std::string(with->agent);
    out.connection = std::string(with->connection);
  } else if (const auto* managed = std::get_if<AgentRef::Managed>(&ref.value)) {
    // Erasing comes before the push, or the new model would go too. For "olva-ai/m1", [model a,
    // effort high, model b, mode plan] becomes [effort high, mode plan, model m1].
    std::erase_if(out.options, [](const AgentOption& o) { return o.kind == AgentOption::Kind::model; });
    out.options.push_back(AgentOption{AgentOption::Kind::model, std::string(managed->model)});
    out.agent = "olva-ai";
  } else {
    // Any other text is kept whole as the agent, even with a slash in it, as in "Claude/x".
    out.agent = *request.agent;
  }
  return out;
}

}  // namespace olva::core::conversation
