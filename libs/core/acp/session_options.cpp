/*
 * Turns the settings an agent declares in JSON into options a host can show, and keeps them
 * consistent as values change. Options read from `configOptions` and those made from `modes` and
 * `models` stay in two source lists, while the merged list and the routes are derived from both.
 * Parsing and value changes therefore touch the source lists, pass each changed option through
 * normalize_session_option and finish in merge_session_options.
 */
#include "core/acp/session_options.h"

#include <algorithm>

namespace olva::core::acp {

namespace json = base::json;

namespace {

std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  const auto* v = object.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<std::string> nonempty_member(const json::Value& object, std::string_view key) {
  auto t = text_member(object, key);
  if (t && t->empty()) return std::nullopt;
  return t;
}

// The size test must come first, because this form of std::equal reads as many characters from `b`
// as `a` has.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::optional<std::string> opens_for(SessionOptionKind kind) {
  switch (kind) {
    case SessionOptionKind::model: return "pick_model";
    case SessionOptionKind::thought_level: return "pick_effort";
    case SessionOptionKind::mode: return "pick_mode";
    case SessionOptionKind::agent: return "pick_agent";
    case SessionOptionKind::folder: return "open_folder";
    default: return std::nullopt;
  }
}

}  // namespace

// Overwrites every key, so it can run again after the list has grown: index 8 gets "9", index 9
// gets none.
void number_choice_keys(std::vector<Choice>& choices) {
  for (std::size_t i = 0; i < choices.size(); ++i)
    choices[i].key = i < 9 ? std::optional<std::string>(std::to_string(i + 1)) : std::nullopt;
}

void normalize_session_option(SessionOption& o) {
  // A current value the agent did not list stays selectable: with choices a and b and current c, c
  // is appended as the third choice, named c, and then numbered "3".
  if (!o.current.empty() &&
      std::none_of(o.choices.begin(), o.choices.end(), [&](const Choice& c) { return c.value == o.current; }))
    o.choices.push_back(Choice{o.current, o.current, std::nullopt, std::nullopt, std::nullopt});
  // With neither a current value nor choices, both stay empty and merge_session_options drops the
  // option.
  if (o.current.empty() && !o.choices.empty()) o.current = o.choices.front().value;
  number_choice_keys(o.choices);
  auto it = std::find_if(o.choices.begin(), o.choices.end(), [&](const Choice& c) { return c.value == o.current; });
  o.label = it != o.choices.end() ? it->name : o.current;
  o.opens = opens_for(o.kind);
}

Choice choice_from_config(const json::Value& e, std::optional<std::string> group) {
  Choice c;
  c.value = text_member(e, "value").value_or("");
  c.name = nonempty_member(e, "name").value_or(c.value);
  c.description = nonempty_member(e, "description");
  c.group = std::move(group);
  return c;
}

std::optional<SessionOption> session_option_from_config(const json::Value& o) {
  auto id = nonempty_member(o, "id");
  // A missing type compares unequal to "select" as well, so only entries that say so and have an
  // id pass.
  if (!id || text_member(o, "type") != "select") return std::nullopt;
  SessionOption option;
  option.id = *id;
  option.name = nonempty_member(o, "name").value_or(*id);
  if (equals_ignoring_ascii_case(option.name, "agent")) option.name = "Custom agent";
  option.description = nonempty_member(o, "description");
  auto category = text_member(o, "category");
  option.kind = category == "thought_level" ? SessionOptionKind::thought_level
                : category == "model"       ? SessionOptionKind::model
                : category == "mode"        ? SessionOptionKind::mode
                                            : SessionOptionKind::other;
  option.current = text_member(o, "currentValue").value_or("");
  if (const auto* entries = o.find("options"); entries && entries->is_array()) {
    for (const auto& e : entries->as_array()) {
      // An entry with its own `options` array is a group: its members join the flat list under the
      // group's label. Only one level is opened, as members go straight to choice_from_config.
      if (const auto* inner = e.find("options"); inner && inner->is_array()) {
        auto label = nonempty_member(e, "name");
        if (!label) label = nonempty_member(e, "group");
        for (const auto& member : inner->as_array()) option.choices.push_back(choice_from_config(member, label));
      } else {
        option.choices.push_back(choice_from_config(e, std::nullopt));
      }
    }
  }
  normalize_session_option(option);
  return option;
}

std::vector<SessionOption> parse_config_options(const json::Array& options) {
  std::vector<SessionOption> out;
  for (const auto& o : options)
    if (auto option = session_option_from_config(o)) out.push_back(std::move(*option));
  return out;
}

Choice choice_from_legacy(const json::Value& e, std::string_view value_key) {
  Choice c;
  if (!e.is_object()) return c;
  c.value = text_member(e, value_key).value_or("");
  c.name = text_member(e, "name").value_or("");
  c.description = nonempty_member(e, "description");
  return c;
}

// Builds an option in the same shape as those from `configOptions`. Without a list, a current
// value such as "plan" becomes the single choice, so the option survives the merge; without either
// it is dropped there.
SessionOption legacy_session_option(std::string id, std::string name, SessionOptionKind kind, std::string current,
                                    const json::Value* list, std::string_view value_key) {
  SessionOption o;
  o.id = std::move(id);
  o.name = std::move(name);
  o.kind = kind;
  o.current = std::move(current);
  if (list && list->is_array())
    for (const auto& e : list->as_array()) o.choices.push_back(choice_from_legacy(e, value_key));
  normalize_session_option(o);
  return o;
}

void merge_session_options(SessionOptionState& state) {
  auto dropped = [](const SessionOption& o) { return o.choices.empty() || o.id == "fast" || o.id == "fast-mode"; };
  // Erasing comes before the kind comparison, so an agent's model option without choices does not
  // hide the older model option.
  std::erase_if(state.agent_options, dropped);
  std::erase_if(state.legacy_options, dropped);
  std::vector<SessionOption> merged = state.agent_options;
  std::map<std::string, OptionRoute> routes;
  for (const auto& o : merged) routes.insert_or_assign(o.id, OptionRoute::config_option);
  for (const auto& legacy : state.legacy_options) {
    bool covered = std::any_of(state.agent_options.begin(), state.agent_options.end(),
                               [&](const SessionOption& o) { return o.kind == legacy.kind; });
    // The id test matters when the agent uses the id "mode" for an option of another kind: a
    // second one would share its route key.
    if (covered || routes.contains(legacy.id)) continue;
    merged.push_back(legacy);
    // Older options are built with only the kinds mode and model, so whatever is not model goes by
    // the mode route.
    routes.emplace(legacy.id, legacy.kind == SessionOptionKind::model ? OptionRoute::model : OptionRoute::mode);
  }
  // Stability keeps the agent's own order among options of one kind.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const SessionOption& a, const SessionOption& b) { return a.kind < b.kind; });
  state.merged = std::move(merged);
  state.routes = std::move(routes);
}

void replace_agent_options(SessionOptionState& state, const json::Value& object) {
  const auto* options = object.find("configOptions");
  // An older option hidden so far returns here when the new list no longer covers its kind, since
  // hiding never removed it from `legacy_options`.
  state.agent_options = options && options->is_array() ? parse_config_options(options->as_array())
                                                       : std::vector<SessionOption>{};
  merge_session_options(state);
}

void apply_option_value(SessionOptionState& state, const std::string& id, const std::string& value) {
  for (auto* list : {&state.agent_options, &state.legacy_options})
    for (auto& o : *list)
      if (o.id == id) {
        // Normalizing adds a value that was not among the choices and refreshes the label; an
        // empty value selects the first choice.
        o.current = value;
        normalize_session_option(o);
      }
  merge_session_options(state);
}

SessionOptionState session_options_from_response(const json::Value& a) {
  SessionOptionState state;
  if (const auto* config = a.find("configOptions"); config && config->is_array())
    state.agent_options = parse_config_options(config->as_array());
  // The ids given here are also the keys by which the host's changes find their route.
  if (const auto* m = a.find("modes"); m && m->is_object())
    state.legacy_options.push_back(legacy_session_option("mode", "Mode", SessionOptionKind::mode,
                                                         text_member(*m, "currentModeId").value_or(""),
                                                         m->find("availableModes"), "id"));
  if (const auto* m = a.find("models"); m && m->is_object())
    state.legacy_options.push_back(legacy_session_option("model", "Model", SessionOptionKind::model,
                                                         text_member(*m, "currentModelId").value_or(""),
                                                         m->find("availableModels"), "modelId"));
  merge_session_options(state);
  return state;
}

}  // namespace olva::core::acp
