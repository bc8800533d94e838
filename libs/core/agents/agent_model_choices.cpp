/*
 * Reads which model, effort and mode choices an agent session offers, optionally after switching
 * it to a wanted model. The session is reached only through the callbacks passed in: `next` yields
 * events, `change` sends a request and `find_model` maps a name to an option. The reader waits for
 * a first option list, requests the change if one is needed, then follows events until the
 * matching answer arrives. The timed variant puts one limit around all of this.
 */
#include "core/agents/agent_model_choices.h"

#include "base/async/timer.h"
#include "base/log/log.h"

namespace olva::core::agents {

namespace async = base::async;
using pane::protocol::SessionOption;
using pane::protocol::SessionOptionKind;

namespace {

base::Error message(std::string text) { return base::Error(base::ErrorKind::other, std::move(text)); }

// Takes the list by value, so callers can move theirs in; the options that remain keep their
// order.
std::vector<SessionOption> about_the_model(std::vector<SessionOption> options) {
  std::erase_if(options, [](const SessionOption& o) {
    return o.kind != SessionOptionKind::model && o.kind != SessionOptionKind::thought_level &&
           o.kind != SessionOptionKind::mode;
  });
  return options;
}

}  // namespace

std::string setting_change_failure_message(std::string_view agent, std::string_view setting, Refusal refusal) {
  if (refusal == Refusal::rate_limited)
    return std::string(agent) + " is rate limited, so the " + std::string(setting) +
           " was not changed. Try again in a while.";
  return std::string(agent) + " could not change the " + std::string(setting) + ".";
}

async::Task<base::Result<std::vector<SessionOption>>> read_agent_model_choices(NextChoiceEvent next,
                                                                               RequestOptionChange change,
                                                                               FindSessionChoice find_model,
                                                                               std::string agent_name,
                                                                               std::optional<std::string> wanted_model) {
  std::vector<SessionOption> latest;
  for (;;) {
    // Events before the first option list are skipped. An empty list also ends this wait.
    auto event = co_await next();
    if (!event) co_return base::fail(message("The agent closed before returning its model choices"));
    if (auto* listed = std::get_if<ChoiceEvent::Options>(&event->value)) {
      latest = std::move(listed->options);
      break;
    }
  }
  if (!wanted_model) co_return about_the_model(std::move(latest));
  auto choice = OLVA_CO_TRY(find_model(latest, *wanted_model));
  // When no choice matches the wanted model, the current list is returned and nothing is
  // requested, so this is not an error.
  if (!choice) co_return about_the_model(std::move(latest));
  // Success here does not yet mean the model changed; the verdict comes later as an `Answer`
  // event.
  OLVA_CO_TRY(change(choice->id, choice->value));
  // A new list replaces the old one but does not end the loop, as the change may still be refused.
  // Once accepted, the newest list seen so far is returned, so a list arriving after the answer is
  // not included. Answers carrying another option's id are passed over.
  for (;;) {
    auto event = co_await next();
    if (!event) co_return base::fail(message("The agent closed while reading model choices"));
    if (auto* listed = std::get_if<ChoiceEvent::Options>(&event->value)) {
      latest = std::move(listed->options);
    } else if (auto* answer = std::get_if<ChoiceEvent::Answer>(&event->value); answer && answer->id == choice->id) {
      if (!answer->refusal) co_return about_the_model(std::move(latest));
      // The agent's own words go only to the log; the caller gets the general sentence.
      OLVA_WARN("olva", "agent kept its model while reading choices", {"answer", answer->text});
      co_return base::fail(message(setting_change_failure_message(agent_name, "model", *answer->refusal)));
    }
  }
}

async::Task<base::Result<std::vector<SessionOption>>> read_agent_model_choices_in_time(
    NextChoiceEvent next, RequestOptionChange change, FindSessionChoice find_model, std::string agent_name,
    std::optional<std::string> wanted_model, std::chrono::milliseconds limit) {
  // Without a limit, an agent that stays open but silent would keep either loop waiting forever.
  auto read = co_await async::with_timeout(limit, read_agent_model_choices(std::move(next), std::move(change),
                                                                           std::move(find_model), std::move(agent_name),
                                                                           std::move(wanted_model)));
  // Only the timeout is reworded; other errors keep their own kind and message.
  if (!read && read.error().kind == base::ErrorKind::timed_out)
    co_return base::fail(message("Reading the agent's model choices timed out"));
  co_return read;
}

}  // namespace olva::core::agents
