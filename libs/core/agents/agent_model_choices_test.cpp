/*
 * Drives read_agent_model_choices_in_time with a scripted agent instead of a started one and
 * compares the outcome as one line of text. ScriptedAgent supplies the event source and the change
 * request, find_model the search for the wanted model, and the fixture's read joins them, runs the
 * task to its end and gives the options or the error message. Events are consumed as they are
 * read, so a test fills agent_.events anew before calling read.
 */
#include "core/agents/agent_model_choices.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/async/timer.h"

namespace olva::core::agents {
namespace {

namespace async = base::async;
using pane::protocol::SessionOption;
using pane::protocol::SessionOptionKind;

SessionOption option(std::string id, SessionOptionKind kind, std::string current) {
  SessionOption o;
  o.id = std::move(id);
  o.kind = kind;
  o.current = std::move(current);
  return o;
}

ChoiceEvent listed(std::vector<SessionOption> options) { return {ChoiceEvent::Options{std::move(options)}}; }
// The id tells which option was changed, so a script can also hold answers that do not belong to
// the awaited change.
ChoiceEvent answered(std::string id, std::optional<Refusal> refusal = std::nullopt) {
  return {ChoiceEvent::Answer{std::move(id), refusal, "answer"}};
}

/// An agent that sends the scripted events, then ends (or, with `hang`, never says more).
struct ScriptedAgent {
  std::deque<ChoiceEvent> events;
  bool hang = false;
  std::vector<std::string> changes;

  // The returned callback keeps a pointer to this agent, so the agent must outlive the task that
  // calls it.
  NextChoiceEvent next() {
    return [this]() -> async::Task<std::optional<ChoiceEvent>> {
      if (events.empty()) {
        // An hour is far beyond the limits used here, so the time limit decides the result and not
        // the end of the events.
        if (hang) co_await async::sleep(std::chrono::hours(1));
        co_return std::nullopt;
      }
      ChoiceEvent e = std::move(events.front());
      events.pop_front();
      co_return e;
    };
  }
  RequestOptionChange change() {
    return [this](std::string id, std::string value) -> base::Result<void> {
      // Only the request is recorded; the option list that follows from a change has to be
      // scripted as a later event.
      changes.push_back(id + "=" + value);
      return {};
    };
  }
};

// Finds the model option's choice as the conversation host does: nothing to change when current.
base::Result<std::optional<SessionChoice>> find_model(const std::vector<SessionOption>& options, std::string_view wanted) {
  for (const auto& o : options)
    if (o.kind == SessionOptionKind::model) {
      // An empty optional in a successful result means nothing to change, unlike the failure below
      // for a list without a model.
      if (o.current == wanted) return std::optional<SessionChoice>();
      return std::optional<SessionChoice>(SessionChoice{o.id, std::string(wanted)});
    }
  return base::fail(base::ErrorKind::other, "this agent has no model to set");
}

class ModelChoices : public ::testing::Test {
 protected:
  std::string read(std::optional<std::string> wanted, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto got = rt_.block_on(read_agent_model_choices_in_time(agent_.next(), agent_.change(), &find_model, "Codex",
                                                             std::move(wanted), limit));
    if (!got) return got.error().message;
    std::string out;
    for (const auto& o : *got) out += (out.empty() ? "" : " ") + o.id + ":" + o.current;
    return out;
  }
  ScriptedAgent agent_;
  async::Runtime rt_{2, 2};
};

TEST_F(ModelChoices, OnlyTheModelOptionsOfTheFirstListAreReturned) {
  // The stray answer ahead of the list has to be skipped, and the option of kind agent left out.
  agent_.events = {answered("x"),
                   listed({option("model", SessionOptionKind::model, "m1"), option("who", SessionOptionKind::agent, "a"),
                           option("mode", SessionOptionKind::mode, "ask")})};
  EXPECT_EQ(read(std::nullopt), "model:m1 mode:ask");
  // A wanted model that is already current changes nothing.
  agent_.events = {listed({option("model", SessionOptionKind::model, "m1")})};
  EXPECT_EQ(read("m1"), "model:m1");
  EXPECT_TRUE(agent_.changes.empty());
}

TEST_F(ModelChoices, AWantedModelIsSwitchedToBeforeTheChoicesAreRead) {
  // The answer for "mode" must not end the wait for the model. The list with m2 arrives before the
  // answer for "model", so it has to be kept until that answer comes.
  agent_.events = {listed({option("model", SessionOptionKind::model, "m1")}), answered("mode"),
                   listed({option("model", SessionOptionKind::model, "m2"), option("effort", SessionOptionKind::thought_level, "hi")}),
                   answered("model")};
  EXPECT_EQ(read("m2"), "model:m2 effort:hi");
  EXPECT_EQ(agent_.changes, std::vector<std::string>{"model=m2"});
}

TEST_F(ModelChoices, RefusalsEndsAndSilenceAreTold) {
  struct Case {
    std::deque<ChoiceEvent> events;
    bool hang;
    std::string result;
  } cases[] = {
      {{listed({option("model", SessionOptionKind::model, "m1")}), answered("model", Refusal::rate_limited)}, false,
       "Codex is rate limited, so the model was not changed. Try again in a while."},
      {{listed({option("model", SessionOptionKind::model, "m1")}), answered("model", Refusal::refused)}, false,
       "Codex could not change the model."},
      {{listed({option("model", SessionOptionKind::model, "m1")})}, false, "The agent closed while reading model choices"},
      {{}, false, "The agent closed before returning its model choices"},
      {{listed({option("mode", SessionOptionKind::mode, "ask")})}, false, "this agent has no model to set"},
      {{}, true, "Reading the agent's model choices timed out"},
  };
  for (auto& c : cases) {
    agent_.events = std::move(c.events);
    agent_.hang = c.hang;
    // The 300 ms matter to the last case, whose agent hangs; the others are settled by their
    // scripted events or by the end of them.
    EXPECT_EQ(read("m2", std::chrono::milliseconds(300)), c.result);
  }
}

}  // namespace
}  // namespace olva::core::agents
