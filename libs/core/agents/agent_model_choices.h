#pragma once
// The model choices of an agent outside any conversation: the agent is started with a session of
// its own for this purpose, and its announced options that concern the model (models, thinking
// levels, modes) are read, after switching it to a wanted model when one is given.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/runtime.h"
#include "base/result.h"
#include "core/pane/protocol/update.h"

namespace olva::core::agents {

/// How an agent refused a change of one of its options.
enum class Refusal { refused, rate_limited };

/// "<agent> could not change the <setting>." or, rate limited, "<agent> is rate limited, so the
/// <setting> was not changed. Try again in a while."
std::string setting_change_failure_message(std::string_view agent, std::string_view setting, Refusal refusal);

/// What is read of the started agent's events.
struct ChoiceEvent {
  /// The agent's whole current option list.
  struct Options {
    std::vector<pane::protocol::SessionOption> options;
  };
  /// The agent's answer to a change of option `id`; no refusal when it was made.
  struct Answer {
    std::string id;
    std::optional<Refusal> refusal;
    std::string text;
  };
  struct Other {};
  std::variant<Options, Answer, Other> value;
};

/// The next event of the agent; none once the agent has ended.
using NextChoiceEvent = std::function<base::async::Task<std::optional<ChoiceEvent>>()>;
/// Queues the change of one option in the agent's session.
using RequestOptionChange = std::function<base::Result<void>(std::string id, std::string value)>;

/// What finding a choice among an agent's options gives: the option's id and the value to set, or
/// nothing to change when the option has that value already.
struct SessionChoice {
  std::string id;
  std::string value;
};
using FindSessionChoice = std::function<base::Result<std::optional<SessionChoice>>(
    const std::vector<pane::protocol::SessionOption>& options, std::string_view wanted)>;

/// The options of the kinds model, thought level and mode, in the agent's order; with a wanted
/// model, as they stand once the agent has switched to it.
base::async::Task<base::Result<std::vector<pane::protocol::SessionOption>>> read_agent_model_choices(
    NextChoiceEvent next, RequestOptionChange change, FindSessionChoice find_model, std::string agent_name,
    std::optional<std::string> wanted_model);

/// The same, given at most 15 seconds: "Reading the agent's model choices timed out" after them.
base::async::Task<base::Result<std::vector<pane::protocol::SessionOption>>> read_agent_model_choices_in_time(
    NextChoiceEvent next, RequestOptionChange change, FindSessionChoice find_model, std::string agent_name,
    std::optional<std::string> wanted_model, std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace olva::core::agents
