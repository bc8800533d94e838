/*
 * Runs real launches against scripted peer agents and checks three things: the result or error
 * text, the events that arrive, and the requests the peer recorded. A test usually builds a
 * PeerRun, starts a scenario through launch_now, sends commands, and closes the agent before
 * reading the record, so that late requests are in it. The helpers turn the coroutine interface
 * into blocking calls on a shared runtime, with time limits so that a silent agent fails a test
 * instead of hanging it. The tests are skipped where the peers cannot run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/async/timer.h"
#include "base/json/write.h"
#include "core/acp/agent_start.h"
#include "core/acp/peer_agent_test_support.h"

namespace olva::core::acp {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace async = base::async;
namespace json = base::json;
using async::Task;
using Launched = std::expected<RunningAgent, AgentStartError>;

Launched launch_now(AgentLaunch launch) { return rt().block_on(launch_acp_agent(std::move(launch))); }

/// The events that arrive until `done` says so (or 10 s pass).
template <class Done>
std::vector<SessionEvent> events_until(RunningAgent& agent, Done done) {
  // The receiver and the predicate are parameters, not captures, so that the predicate lives in
  // the coroutine's own frame while it is suspended.
  auto collect = [](EventReceiver& rx, Done stop) -> Task<std::vector<SessionEvent>> {
    std::vector<SessionEvent> seen;
    // One deadline covers the whole collection: if the first event takes 4 s, the next wait has at
    // most 6 s left.
    auto deadline = async::Clock::now() + 10s;
    while (async::Clock::now() < deadline) {
      auto next = co_await async::with_timeout(deadline - async::Clock::now(), rx.recv());
      // A timeout and a closed channel both end the collection without an error. The caller gets
      // what came so far and has to check that the last event is the one it wanted.
      if (!next || !*next) break;
      seen.push_back(std::move(**next));
      // The matching event is included as the last element. Later events stay in the channel for
      // another call.
      if (stop(seen.back())) break;
    }
    co_return seen;
  };
  return rt().block_on(collect(agent.events, std::move(done)));
}

std::vector<std::string> update_kinds(const std::vector<SessionEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (const auto* u = std::get_if<SessionEvent::Raw>(&e.value)) out.push_back(u->update.find("sessionUpdate")->as_string());
  return out;
}

/// Closes the agent's session and waits for the connection to end.
void close_agent(RunningAgent& agent) {
  auto [done_tx, done_rx] = async::oneshot::channel<std::monostate>();
  (void)agent.commands.try_send(AgentCommand{AgentCommand::Close{std::move(done_tx)}});
  // The 10 s limit has to stay above the 6 s that the driver may wait for a silent agent, or the
  // slow close test would fail here. A missing acknowledgement is recorded as a failure, but the
  // test goes on.
  auto wait = [](async::oneshot::Receiver<std::monostate> rx) -> Task<bool> {
    auto r = co_await async::with_timeout(10s, rx.recv());
    co_return r.has_value();
  };
  EXPECT_TRUE(rt().block_on(wait(std::move(done_rx))));
}

// One way of opening a session. `methods` lists the requests the agent must receive, in order,
// without a closing session/close. `session_id` tells the outcomes apart: "old" for a reopened
// session, "new-1" for a fresh one.
struct OpenCase {
  const char* name;
  const char* scenario;
  SessionStart start;
  std::vector<std::string> methods;
  bool resumed;
  std::string session_id;
  bool forkable;
};

TEST(AgentLaunch, OpensResumesOrLoadsWithTheFallbacksOfEachAgent) {
  SKIP_WITHOUT_PEERS();
  using S = SessionStart;
  // The same saved id leads to different requests depending on what the agent offers and how it
  // refuses. An empty saved id goes straight to session/new, even with the "full" agent that can
  // resume. A refused load may still try resume, while a refused resume here moves on to a new
  // session.
  const std::vector<OpenCase> cases = {
      {"new", "plain", {S::New{}}, {"initialize", "session/new"}, false, "new-1", false},
      {"no reopen methods", "plain", {S::Resume{"old"}}, {"initialize", "session/new"}, false, "new-1", false},
      {"empty saved id", "full", {S::Resume{""}}, {"initialize", "session/new"}, false, "new-1", true},
      {"resume via load only", "load", {S::Resume{"old"}}, {"initialize", "session/load"}, true, "old", false},
      {"resume first", "full", {S::Resume{"old"}}, {"initialize", "session/resume"}, true, "old", true},
      {"load first", "full", {S::Load{"old"}}, {"initialize", "session/load"}, true, "old", true},
      {"load not found, then resume", "load_missing", {S::Load{"old"}},
       {"initialize", "session/load", "session/resume"}, true, "old", false},
      {"unknown session: straight to new", "resume_gone", {S::Resume{"old"}},
       {"initialize", "session/resume", "session/new"}, false, "new-1", false},
      {"no rollout for the saved id", "rollout", {S::Resume{"old"}},
       {"initialize", "session/resume", "session/new"}, false, "new-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh run for each case keeps the record free of requests from the case before.
    PeerRun run;
    auto agent = launch_now(run.launch(c.scenario, c.start));
    ASSERT_TRUE(agent) << agent.error().to_string();
    EXPECT_EQ(agent->session_id, c.session_id);
    EXPECT_EQ(agent->resumed, c.resumed);
    EXPECT_EQ(agent->forkable, c.forkable);
    close_agent(*agent);
    auto got = methods_of(received(run.record));
    // Some scenarios receive session/close from close_agent and some do not. It is dropped from
    // the end so that the table can describe the opening alone.
    if (!got.empty() && got.back() == "session/close") got.pop_back();
    EXPECT_EQ(got, c.methods);
  }
}

TEST(AgentLaunch, SendsTheHandshakeAndSessionRequestsTheSchemaAccepts) {
  SKIP_WITHOUT_PEERS();
  PeerRun run;
  auto agent = launch_now(run.launch("plain"));
  ASSERT_TRUE(agent) << agent.error().to_string();
  close_agent(*agent);
  auto sent = received(run.record);
  // An assertion, not an expectation, because the lines below index the first two messages.
  ASSERT_GE(sent.size(), 2u);
  // Compared as written text, so a change in key order or an added field fails the test as well as
  // a changed value.
  EXPECT_EQ(json::write(*sent[0].find("params")),
            R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true},)"
            R"("terminal":true,"_meta":{"terminal_output":true}}})");
  EXPECT_EQ(json::write(*sent[1].find("params")),
            R"({"cwd":")" + run.dir.path().string() +
                R"(","mcpServers":[],"_meta":{"claudeCode":{"options":{"extraArgs":{"thinking-display":"summarized"}},)"
                R"("emitRawSDKMessages":[{"type":"system","subtype":"session_state_changed"}]}}})");
}

TEST(AgentLaunch, ReplayedTranscriptIsNotPassedOnWhenResumingButIsWhenLoading) {
  SKIP_WITHOUT_PEERS();
  // The two ways of reopening differ in who already has the transcript: a resumed conversation
  // must not receive its old messages again, while a loaded one needs them.
  for (bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "resume" : "load");
    PeerRun run;
    SessionStart start = resume ? SessionStart{SessionStart::Resume{"old"}} : SessionStart{SessionStart::Load{"old"}};
    auto agent = launch_now(run.launch(resume ? "full" : "load", start));
    ASSERT_TRUE(agent) << agent.error().to_string();
    // The session's own list, after what the replay changed before the answer came.
    auto events = events_until(*agent, [](const SessionEvent& e) {
      const auto* o = std::get_if<SessionEvent::Options>(&e.value);
      return o && !o->options.empty();
    });
    auto kinds = update_kinds(events);
    // Resuming drops the replayed message chunk but keeps the mode update, since that describes
    // the session's present state and not its history.
    if (resume)
      EXPECT_EQ(kinds, (std::vector<std::string>{"current_mode_update"}));
    else
      EXPECT_EQ(kinds, (std::vector<std::string>{"agent_message_chunk", "current_mode_update"}));
    // If the wait had run out, the last event would be of another kind. Checking it first keeps
    // the std::get below from throwing.
    ASSERT_TRUE(std::holds_alternative<SessionEvent::Options>(events.back().value));
    const auto& options = std::get<SessionEvent::Options>(events.back().value).options;
    ASSERT_EQ(options.size(), 2u);  // the configuration option, and the legacy mode list
    EXPECT_EQ(options[0].id, "effort");
    EXPECT_EQ(options[1].id, "mode");
    close_agent(*agent);
  }
}

// `text` is the complete error message and not a fragment, so wording and quoting are both
// covered. `limit` is the startup limit for that case.
struct FailCase {
  const char* name;
  std::string command;
  std::chrono::milliseconds limit;
  std::string text;
};

TEST(AgentLaunch, StartFailuresSayWhatWentWrong) {
  SKIP_WITHOUT_PEERS();
  PeerRun run;
  auto cmd = [&](const char* scenario) { return run.command(scenario); };
  // The first three commands fail while being parsed and the fourth because its program cannot be
  // found. The others need a running peer. "silent" has a limit of 2500 ms and expects "2s", since
  // the message counts whole seconds. In the last case the refusal names the thread "other" while
  // the saved id is "old", so it is reported and not answered with a new session.
  const std::vector<FailCase> cases = {
      {"blank", "   ", 5s, "could not parse the agent command \"   \": Arguments cannot be empty"},
      {"only variables", "A=1 B=2", 5s,
       "could not parse the agent command \"A=1 B=2\": No command found (only environment variables provided)"},
      {"open quote", "agent 'x", 5s, "could not parse the agent command \"agent 'x\": Failed to parse command: missing closing quote"},
      {"missing program", "no-such-agent-here --x", 5s,
       "the agent failed to start or handshake: \"no-such-agent-here --x\" said: no-such-agent-here is not installed on this computer"},
      {"empty session id", cmd("empty_id"), 20s,
       "the agent failed to start or handshake: " + debug_quoted(cmd("empty_id")) + " said: Agent returned no session id"},
      {"exits before its session", cmd("crash_start"), 20s,
       "the agent failed to start or handshake: " + debug_quoted(cmd("crash_start")) +
           " said: Process exited with exit code: 3: the model server refused us"},
      {"oversized line", cmd("oversized"), 20s,
       "the agent failed to start or handshake: " + debug_quoted(cmd("oversized")) +
           " said: the agent sent a message longer than 32 MiB"},
      {"silent", cmd("silent"), 2500ms,
       "the agent failed to start or handshake: the agent did not open a session within 2s -- is " +
           debug_quoted(cmd("silent")) + " an ACP agent?"},
      {"rollout of another thread", run.command("rollout", "ACP_PEER_ROLLOUT_ID=other"), 20s,
       "the agent failed to start or handshake: " + debug_quoted(run.command("rollout", "ACP_PEER_ROLLOUT_ID=other")) +
           " said: no rollout found for thread id other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The launch is built for a valid scenario and then given the case's command. Starting from
    // the saved id "old" matters for the last case, where the id in the refusal differs from it.
    auto launch = run.launch("plain", {SessionStart::Resume{"old"}}, c.limit);
    launch.command_line = c.command;
    auto agent = launch_now(std::move(launch));
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error().to_string(), c.text);
  }
}

TEST(AgentLaunch, SignInRefusalCarriesTheOfferedMethods) {
  SKIP_WITHOUT_PEERS();
  PeerRun run;
  auto agent = launch_now(run.launch("auth"));
  ASSERT_FALSE(agent);
  // A refusal for lack of sign-in has its own error alternative, so that the host can offer the
  // methods instead of just showing a message.
  const auto* needs = std::get_if<AgentStartError::NeedsAuth>(&agent.error().value);
  ASSERT_NE(needs, nullptr) << agent.error().debug();
  EXPECT_EQ(agent.error().to_string(), run.command("auth") + " is not signed in: Authentication required");
  // The order is checked as well, and a method without a description must arrive as an empty
  // optional, not as empty text.
  EXPECT_EQ(needs->methods, (std::vector<AuthChoice>{{"browser", "Browser", "Sign in with the browser"},
                                                    {"key", "API key", std::nullopt}}));
}

// Folding a timeout or a dropped reply into the "closed" error gives callers a single result to
// check, and the expected texts in the fork test tell it apart from the agent's own refusals.
std::expected<std::string, AgentStartError> fork_now(RunningAgent& agent) {
  auto [tx, rx] = async::oneshot::channel<std::expected<std::string, AgentStartError>>();
  (void)agent.commands.try_send(AgentCommand{AgentCommand::Fork{std::move(tx)}});
  auto wait = [](async::oneshot::Receiver<std::expected<std::string, AgentStartError>> r)
      -> Task<std::expected<std::string, AgentStartError>> {
    auto got = co_await async::with_timeout(10s, r.recv());
    if (!got) co_return std::unexpected(AgentStartError::closed());
    co_return std::move(*got);
  };
  return rt().block_on(wait(std::move(rx)));
}

TEST(AgentLaunch, ForkGivesANewSessionIdOrSaysWhyNot) {
  SKIP_WITHOUT_PEERS();
  struct Case {
    const char* scenario;
    bool forks;
    std::string text;  // the new id, or the error's text
  };
  // "fork_same" and "fork_empty" expect the same message: a successful reply alone is not enough,
  // it has to bring a usable new id. "fork_error" passes on the agent's own error.
  const std::vector<Case> cases = {
      {"full", true, "forked-new-1"},
      {"fork_same", false, "the agent failed to start or handshake: The agent did not return a new fork session id"},
      {"fork_empty", false, "the agent failed to start or handshake: The agent did not return a new fork session id"},
      {"fork_error", false, "the agent failed to start or handshake: Internal error: \"no history\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    PeerRun run;
    auto agent = launch_now(run.launch(c.scenario));
    ASSERT_TRUE(agent) << agent.error().to_string();
    // True for the failing scenarios too: the flag says that forking is offered, not that it will
    // succeed.
    EXPECT_TRUE(agent->forkable);
    auto forked = fork_now(*agent);
    if (c.forks) {
      ASSERT_TRUE(forked) << forked.error().to_string();
      EXPECT_EQ(*forked, c.text);
    } else {
      ASSERT_FALSE(forked);
      EXPECT_EQ(forked.error().to_string(), c.text);
    }
    // Closing must also work after a failed fork, which shows that the refusal did not end the
    // original session.
    close_agent(*agent);
    auto sent = received(run.record);
    // The fork request must name the open session, "new-1", and carry the run's folder as its cwd.
    for (const auto& m : sent)
      if (m.find("method")->as_string() == "session/fork")
        EXPECT_EQ(json::write(*m.find("params")), R"({"sessionId":"new-1","cwd":")" + run.dir.path().string() + R"("})");
  }
}

// Waits for the options first, because the refusal of "gone" depends on the list the agent has
// offered. The commands are then queued together, and the events and the record show how each was
// handled.
TEST(AgentLaunch, CommandsReachTheAgentAndRefusalsStayLocal) {
  SKIP_WITHOUT_PEERS();
  PeerRun run;
  auto agent = launch_now(run.launch("full"));
  ASSERT_TRUE(agent) << agent.error().to_string();
  (void)events_until(*agent, [](const SessionEvent& e) { return std::holds_alternative<SessionEvent::Options>(e.value); });
  (void)agent->commands.try_send(AgentCommand{AgentCommand::SetConfigOption{"gone", "x"}});
  (void)agent->commands.try_send(AgentCommand{AgentCommand::SetConfigOption{"effort", "high"}});
  (void)agent->commands.try_send(AgentCommand{AgentCommand::Cancel{}});
  (void)agent->commands.try_send(AgentCommand{AgentCommand::Cancel{}});
  (void)agent->commands.try_send(AgentCommand{AgentCommand::Prompt{PromptTurn{{}, {}, "hi", std::nullopt, std::nullopt}}});
  auto events = events_until(*agent, [](const SessionEvent& e) { return std::holds_alternative<SessionEvent::TurnEnded>(e.value); });
  ASSERT_FALSE(events.empty());
  // The refusal has to be the first event after the options, ahead of anything the prompt causes.
  const auto* refused = std::get_if<SessionEvent::SettingResult>(&events.front().value);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->outcome, (SettingOutcome{SettingOutcome::Other{"This setting is no longer offered"}}));
  EXPECT_EQ(refused->id, "gone");
  // Both cancels were sent before the prompt, so they must not stop the turn that follows: it ends
  // normally with "end_turn".
  EXPECT_EQ(std::get<SessionEvent::TurnEnded>(events.back().value).outcome,
            (TurnOutcome{TurnOutcome::Stopped{"end_turn"}}));
  EXPECT_EQ(update_kinds(events), (std::vector<std::string>{"user_message_chunk", "agent_message_chunk"}));
  close_agent(*agent);
  auto methods = methods_of(received(run.record));
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "session/cancel"), 2);
  // Two settings were requested but one request is recorded, so "gone" was refused without asking
  // the agent.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "session/set_config_option"), 1);
  EXPECT_EQ(methods.back(), "session/close");
}

TEST(AgentLaunch, CloseWaitsAtMostSixSecondsAndOnlyWhenOffered) {
  SKIP_WITHOUT_PEERS();
  {
    PeerRun run;  // no close capability: no request, at once
    auto agent = launch_now(run.launch("plain"));
    ASSERT_TRUE(agent);
    auto before = std::chrono::steady_clock::now();
    close_agent(*agent);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    auto methods = methods_of(received(run.record));
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "session/close"), 0);
  }
  {
    PeerRun run;  // never answers close
    auto agent = launch_now(run.launch("close_silent"));
    ASSERT_TRUE(agent);
    auto before = std::chrono::steady_clock::now();
    close_agent(*agent);
    auto took = std::chrono::steady_clock::now() - before;
    // The lower bound proves that the agent was given its full time. The upper bound allows some
    // delay yet stays under the 10 s limit of close_agent.
    EXPECT_GE(took, 6s);
    EXPECT_LT(took, 9s);
    // The event channel belongs to the RunningAgent, so the final event can still be read after
    // the connection has ended.
    auto events = events_until(*agent, [](const SessionEvent& e) { return std::holds_alternative<SessionEvent::AgentEnded>(e.value); });
    ASSERT_FALSE(events.empty());
    const auto& failed = std::get<SessionEvent::AgentEnded>(events.back().value);
    EXPECT_EQ(failed.message, "agent ended: The agent did not close its session in time.");
    EXPECT_TRUE(failed.flag);  // the host asked for this end
  }
}

TEST(AgentLaunch, AnAgentThatDiesMidTurnIsReportedWithoutItsStderrTail) {
  SKIP_WITHOUT_PEERS();
  PeerRun run;
  auto agent = launch_now(run.launch("crash_turn"));
  ASSERT_TRUE(agent);
  (void)agent->commands.try_send(AgentCommand{AgentCommand::Prompt{PromptTurn{{}, {}, "hi", std::nullopt, std::nullopt}}});
  // Matches on the start of the message and not just the event type, so the collection goes on
  // until the end that reports the process's exit.
  auto events = events_until(*agent, [](const SessionEvent& e) {
    const auto* f = std::get_if<SessionEvent::AgentEnded>(&e.value);
    return f && f->message.starts_with("agent ended: Process");
  });
  std::vector<std::string> stderr_lines;
  for (const auto& e : events)
    if (const auto* l = std::get_if<SessionEvent::StderrLine>(&e.value)) stderr_lines.push_back(l->line);
  // In mid-turn the stderr text travels as its own event, and the final message below stops at the
  // exit code. At startup, as in "exits before its session", there is no session to show it in and
  // the error text carries it.
  EXPECT_EQ(stderr_lines, (std::vector<std::string>{"lost the model mid-turn"}));
  const auto& failed = std::get<SessionEvent::AgentEnded>(events.back().value);
  EXPECT_EQ(failed.message, "agent ended: Process exited with exit code: 3");
  // The opposite of the close test: nobody asked this agent to end, so the host can tell a crash
  // from a requested stop.
  EXPECT_FALSE(failed.flag);
}

}  // namespace
}  // namespace olva::core::acp
