#pragma once
// The options a session offers (model, thinking level, mode, and whatever else the agent
// declares), built from the agent's `configOptions` and its older `modes` / `models` fields into
// one ordered list, with the route by which a change of each reaches the agent.
//
// Every operation runs under the caller's lock of the state, and so does the caller's copy of
// `merged` for the event that publishes it: lists then reach the host in the order of the changes.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "core/pane/protocol/update.h"

namespace olva::core::acp {

using pane::protocol::Choice;
using pane::protocol::SessionOption;
using pane::protocol::SessionOptionKind;

/// How a change of an option is sent: "session/set_config_option", "session/set_mode" or
/// "session/set_model".
enum class OptionRoute { config_option, mode, model };

/// The options of one agent session.
struct SessionOptionState {
  /// What `Options` events carry; always rebuilt by merge_session_options.
  std::vector<SessionOption> merged;
  /// From the agent's latest `configOptions`.
  std::vector<SessionOption> agent_options;
  /// From the `modes` and `models` of the session start answer.
  std::vector<SessionOption> legacy_options;
  /// The options of `merged` the agent can change, and how.
  std::map<std::string, OptionRoute> routes;
};

/// A new state from the answer to "session/new", "session/load" or "session/resume".
SessionOptionState session_options_from_response(const base::json::Value& answer);
/// `agent_options` becomes the object's "configOptions" (none when that is no array); then merge.
void replace_agent_options(SessionOptionState& state, const base::json::Value& object);
/// Every option with this id gets `value` as its current value; then merge (also when none had it).
void apply_option_value(SessionOptionState& state, const std::string& id, const std::string& value);
/// Rebuilds `merged` and `routes`: options without choices and the "fast" ones are dropped for
/// good; the agent's options first, each older one only for a kind the agent's do not cover; then
/// a stable sort by kind.
void merge_session_options(SessionOptionState& state);

/// The select options of a `configOptions` array; other entries are left out.
std::vector<SessionOption> parse_config_options(const base::json::Array& options);
std::optional<SessionOption> session_option_from_config(const base::json::Value& option);
Choice choice_from_config(const base::json::Value& entry, std::optional<std::string> group);
SessionOption legacy_session_option(std::string id, std::string name, SessionOptionKind kind, std::string current,
                                    const base::json::Value* list, std::string_view value_key);
Choice choice_from_legacy(const base::json::Value& entry, std::string_view value_key);

/// Makes one option consistent: its current value among the choices (appended when missing, the
/// first choice's when empty), the keys "1" to "9", its label and the picker it opens.
void normalize_session_option(SessionOption& option);
/// The first nine choices get the keys "1" to "9", every later one none.
void number_choice_keys(std::vector<Choice>& choices);

}  // namespace olva::core::acp
