// The pane's agent lifecycle against the SDK agents of tests/peers/agent: the background start,
// a restart after the agent crashed, agent and folder changes with their hand-over texts, start
// failures shown as setup cards, the change gate, and events of a replaced agent dropped.

#include "core/conversation/agent_lifecycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/acp/peer_agent_test_support.h"
#include "core/conversation/agent_texts.h"
#include "base/testing/temp.h"

namespace olva::core::conversation {
namespace {

using acp::testing::rt;
namespace update = protocol::update;

/// A host whose agents are the peer scenarios, named in a settings file of its own.
struct PeerHost {
  // Members are destroyed in reverse order, so the run, declared first, outlives everything below
  // that uses its directory. The next member's initializer also reads `run.dir`, which needs this
  // order.
  acp::testing::PeerRun run;
  std::filesystem::path settings = run.dir.file("config.toml");
  std::shared_ptr<AgentLifecycle> host;
  std::optional<base::async::broadcast::Receiver<protocol::Update>> updates;
  std::vector<protocol::Update> seen;

  // Points OLVA_HOME into the run's own directory. As a member initializer it takes effect before
  // the constructor body creates the host.
  base::testing::ScopedEnv home{"OLVA_HOME", run.dir.path().string()};
  // Shared with the `read_connections` callback, which returns a copy of the current contents on
  // each call.
  std::shared_ptr<std::vector<agents::Connection>> saved = std::make_shared<std::vector<agents::Connection>>();
  // Atomic because a test flips it while host code may be asking for it through the callback.
  std::shared_ptr<std::atomic<bool>> signed_in = std::make_shared<std::atomic<bool>>(true);

  // `agent` only names the pane's agent in the setup. No process runs until a test calls a start
  // method, so a test can still adjust state or attach a history first.
  explicit PeerHost(const std::string& agent) {
    std::ofstream out(settings);
    out << "[agents]\n";
    for (const char* scenario : {"full", "plain", "crash_turn", "crash_start", "auth"})
      out << scenario << " = '" << run.command(scenario) << "'\n";
    // The managed agent stands in as an SDK agent too.
    out << "olva-ai = '" << run.command("full") << "'\n";
    // Closing flushes the table to disk before the host is given the path; otherwise the stream
    // would hold it open until the constructor returns.
    out.close();
    AgentLifecycle::Setup setup;
    setup.agent = agent;
    setup.folder = {run.dir.path()};
    setup.conversation_id = "conv-1";
    setup.settings_file = settings;
    setup.launch = acp::testing::launcher_at(run.dir.path() / "pane.sock");
    // The capture copies the shared pointer rather than the fixture's `this`. The machine argument
    // is ignored, so the same list answers for any machine.
    setup.read_connections = [saved = saved](std::optional<std::string>) -> base::async::Task<base::Result<std::vector<agents::Connection>>> {
      co_return *saved;
    };
    setup.check_account = [](std::string agent, std::optional<std::string>) -> base::async::Task<std::optional<AccountIdentity>> {
      if (agent == "full") co_return AccountIdentity{AccountIdentity::Kind::other, std::string("me@example.com")};
      co_return std::nullopt;
    };
    setup.olva_ai_signed_in = [signed_in = signed_in] { return signed_in->load(); };
    // The catalogue names m2 as the default model and offers two choices, whose values carry the
    // "olva-ai/" prefix that the catalogue test looks for.
    setup.read_catalogue = [](std::optional<std::string>) -> base::async::Task<ManagedCatalogue> {
      co_return ManagedCatalogue{ManagedCatalogue::Models{
          "m2", {{"olva-ai/m1", "m1", {}, std::string("Olva"), {}}, {"olva-ai/m2", "m2", {}, std::string("Olva"), {}}}}};
    };
    // Intervals of 50 ms let the watch tests see several passes in a fraction of a second, well
    // inside the limit of `wait_for`.
    setup.catalogue_interval = std::chrono::milliseconds(50);
    setup.accounts_interval = std::chrono::milliseconds(50);
    setup.options_interval = std::chrono::milliseconds(50);
    host = AgentLifecycle::create(rt().executor(), std::move(setup));
    // Subscribing here, before a test can start anything, lets `seen` hold the updates from the
    // first start on.
    updates.emplace(host->subscribe());
  }
  // The body runs before any member is destroyed, so the agent is stopped while its directory,
  // settings file and environment variable are still in place. The result is dropped because a
  // test may have ended the agent already.
  ~PeerHost() {
    if (host) (void)rt().block_on(host->stop_pane_agent());
  }

  // Takes what is queued now and never waits, so an update sent later needs another call. Tests
  // that read `seen` without `wait_for` must call this first.
  void drain() {
    while (auto u = updates->try_recv()) seen.push_back(std::move(*u));
  }
  /// Waits (up to 20 s) until `done` holds, draining updates meanwhile.
  template <class F>
  bool wait_for(F done) {
    // Draining comes before the check, so a predicate that reads `seen` knows everything already
    // queued. The limit comes from 1000 passes with a 20 ms sleep each; the predicate can run many
    // times and should have no side effects.
    for (int i = 0; i < 1000; ++i) {
      drain();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  template <class U>
  std::vector<U> of() const {
    // Copies keep arrival order, so `front()` is the first update of that type and `back()` the
    // latest. Nothing is consumed: a test that wants only the updates of a later step clears
    // `seen` before it.
    std::vector<U> out;
    for (const auto& u : seen)
      if (const auto* x = std::get_if<U>(&u)) out.push_back(*x);
    return out;
  }
  bool status_is(protocol::ConversationStatus s) { return host->reported_status() == s; }
  /// Starts `agent` in the background and waits until it is in place.
  bool start(const std::string& agent) {
    host->start_agent_in_background(agent);
    // Generation 1 is the first agent a host installs, so this helper fits only a fresh host. Once
    // a later generation is in place the wait would run to its limit and return false.
    return wait_for([&] { return host->generation() == 1; });
  }
  // The record covers all agent processes of this run, so counts add up across restarts and
  // changes of agent.
  std::vector<std::string> methods() { return acp::testing::methods_of(acp::testing::received(run.record)); }
  void seed_transcript() {
    // Gives the conversation one user message and one answer, written straight into the state
    // without a real turn. The hand-over tests look for both texts in what the next agent is told.
    host->with_state([](AgentTurnState& s) {
      s.transcript.push_back(protocol::frame::User{"fix the build", {}, {}, std::nullopt});
      s.transcript.push_back(protocol::frame::Agent{"done", ""});
    });
  }
};

// Follows a first start from the request to the updates clients receive, then checks what the
// state keeps. It waits for Options because that is the last of the three updates whose order is
// checked.
TEST(AgentLifecycle, BackgroundStartInstallsTheAgentAndTellsTheClientsInOrder) {
  SKIP_WITHOUT_PEERS();
  PeerHost p("full");
  p.host->start_agent_in_background("full");
  ASSERT_TRUE(p.wait_for([&] { return !p.of<update::Options>().empty(); }));
  EXPECT_EQ(p.host->generation(), 1u);
  // Agent, then Status, then Options.
  std::vector<std::size_t> order;
  // The variant index stands for the type of an update, which turns the order check into a search
  // over numbers.
  for (const auto& u : p.seen) order.push_back(u.index());
  // Each search begins where the previous one stopped, so other updates may lie in between but the
  // order must hold. If one type is missing, its search returns the end and so do the later ones,
  // which is why one expectation on the last result covers all three.
  auto agent_at = std::find(order.begin(), order.end(), protocol::Update(update::Agent{}).index());
  auto status_at = std::find(agent_at, order.end(), protocol::Update(update::Status{}).index());
  auto options_at = std::find(status_at, order.end(), protocol::Update(update::Options{}).index());
  EXPECT_NE(options_at, order.end());
  auto agent = p.of<update::Agent>().front();
  EXPECT_EQ(agent.agent, "full");
  EXPECT_EQ(agent.session_id, "new-1");
  EXPECT_TRUE(agent.can_fork);
  EXPECT_TRUE(p.status_is(protocol::ConversationStatus::idle));
  // No person's message yet: no switched notice in the transcript; the session is saved.
  p.host->with_state([](AgentTurnState& s) {
    EXPECT_TRUE(s.transcript.empty());
    // A failed ASSERT returns from the lambda only, which is enough to keep the next lines from
    // indexing an empty list.
    ASSERT_EQ(s.saved_sessions.size(), 1u);
    EXPECT_EQ(s.saved_sessions[0].session_id, "new-1");
    EXPECT_EQ(s.saved_sessions[0].agent, "full");
  });
}

// Lets a real process exit during a turn, then retries. The retry must go through `starting` to
// `idle` and install the agent as generation 2.
TEST(AgentLifecycle, RetryAfterTheAgentCrashedStartsItAgainUnderANewGeneration) {
  SKIP_WITHOUT_PEERS();
  PeerHost p("crash_turn");
  p.host->start_agent_in_background("crash_turn");
  ASSERT_TRUE(p.wait_for([&] { return p.host->generation() == 1 && p.status_is(protocol::ConversationStatus::idle); }));
  // A turn makes this agent exit; the pane then has no agent running.
  auto live = p.host->live_agent_copy();
  ASSERT_TRUE(live);
  // The prompt goes directly into the live agent's command channel, so the host's own way of
  // sending a message plays no part here.
  ASSERT_TRUE(live->commands.try_send(acp::AgentCommand{acp::AgentCommand::Prompt{acp::PromptTurn{{}, {}, "hi", {}, {}}}}));
  ASSERT_TRUE(p.wait_for([&] { return p.status_is(protocol::ConversationStatus::ended); }));
  // Without this, the first status below would come from the first start instead of the retry.
  p.seen.clear();
  auto retried = rt().block_on(p.host->retry_agent(std::nullopt));
  ASSERT_TRUE(retried) << retried.error().to_string();
  EXPECT_EQ(p.host->generation(), 2u);
  p.drain();
  auto statuses = p.of<update::Status>();
  // At least two statuses are needed so that `front()` and `back()` are different updates.
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.front().status, protocol::ConversationStatus::starting);
  EXPECT_EQ(statuses.back().status, protocol::ConversationStatus::idle);
  // The crashed agent's session was asked for again first; this agent offers no reopening, so a
  // new session opened.
  auto methods = p.methods();
  // Each process is initialized once and opens one new session, so the first start and the retry
  // make two of each.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "initialize"), 2);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "session/new"), 2);
}

// The busy states are set by hand, with no turn running, so the refusals depend on the status
// alone. Once the status is idle again, the retry must reopen session "new-1" instead of opening
// another.
TEST(AgentLifecycle, RetryReopensTheInstalledSessionAndRefusesWhileATurnRuns) {
  SKIP_WITHOUT_PEERS();
  PeerHost p("full");
  ASSERT_TRUE(p.start("full"));
  for (auto status : {AgentStatus::working, AgentStatus::starting, AgentStatus::stopping, AgentStatus::blocked}) {
    p.host->with_state([&](AgentTurnState& s) { s.status = status; });
    auto refused = rt().block_on(p.host->retry_agent(std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), kStopTurnFirst);
  }
  // The loop ends with the status at `blocked`, which would refuse this retry as well.
  p.host->with_state([](AgentTurnState& s) { s.status = AgentStatus::idle; });
  ASSERT_TRUE(rt().block_on(p.host->retry_agent(std::nullopt)));
  // An empty transcript prefers loading the session.
  auto received = acp::testing::received(p.run.record);
  bool loaded = false;
  for (const auto& m : received)
    if (const auto* method = m.find("method"); method && method->as_string() == "session/load")
      loaded = m.find("params")->find("sessionId")->as_string() == "new-1";
  EXPECT_TRUE(loaded);
  // The four refused retries must not count: one start and one accepted retry make generation 2.
  EXPECT_EQ(p.host->generation(), 2u);
}

// Goes from "full" to "plain" and back. The first change must retell the whole conversation; the
// return must tell only what was added while "full" was away.
TEST(AgentLifecycle, AgentChangeHandsOverTheTranscriptAndComingBackResumesTheOldSession) {
  SKIP_WITHOUT_PEERS();
  PeerHost p("full");
  ASSERT_TRUE(p.start("full"));
  p.seed_transcript();
  p.host->change_agent("plain");
  // `change_agent` returns before the new agent is ready, so the test waits both for the name to
  // change and for the start to be over.
  ASSERT_TRUE(p.wait_for([&] { return p.host->current_agent() == "plain" && !p.status_is(protocol::ConversationStatus::starting); }));
  EXPECT_EQ(p.host->generation(), 2u);
  p.host->with_state([](AgentTurnState& s) {
    // Stops the lambda when there is no hand-over text, since the lines below dereference it.
    ASSERT_TRUE(s.catch_up);
    EXPECT_TRUE(s.catch_up->starts_with("From Olva, the app this chat runs in:"));
    EXPECT_NE(s.catch_up->find("This conversation was full's until now"), std::string::npos);
    EXPECT_NE(s.catch_up->find("Operator: fix the build"), std::string::npos);
    EXPECT_NE(s.catch_up->find("full said: done"), std::string::npos);
    EXPECT_FALSE(s.change_in_progress);
    // The switched notice went into the transcript.
    bool noticed = false;
    for (const auto& f : s.transcript) noticed = noticed || std::holds_alternative<protocol::frame::Event>(f);
    EXPECT_TRUE(noticed);
  });
  // Back to the first agent: its saved session still fits, so it is resumed and told only what it missed.
  p.host->with_state([](AgentTurnState& s) {
    // This message arrives while "plain" is in place, so it is the part "full" has missed. "fix
    // the build" was there before "full" left and must not be told again.
    s.transcript.push_back(protocol::frame::User{"and the tests", {}, {}, std::nullopt});
  });
  p.host->change_agent("full");
  // One start and two changes make generation 3.
  ASSERT_TRUE(p.wait_for([&] { return p.host->generation() == 3 && !p.status_is(protocol::ConversationStatus::starting); }));
  p.host->with_state([](AgentTurnState& s) {
    ASSERT_TRUE(s.catch_up);
    EXPECT_TRUE(s.catch_up->starts_with("Your existing session has been restored.")) << *s.catch_up;
    EXPECT_NE(s.catch_up->find("Operator: and the tests"), std::string::npos);
    EXPECT_EQ(s.catch_up->find("fix the build"), std::string::npos);
  });
  auto methods = p.methods();
  // The first start opened its session as new, so the single resume in the whole record belongs to
  // the return.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "session/resume"), 1);
}

TEST(AgentLifecycle, FolderChangeRestartsTheAgentThereWithTheMoveNote) {
  SKIP_WITHOUT_PEERS();
  PeerHost p("full");
  ASSERT_TRUE(p.start("full"));
  p.seed_transcript();
  // Must be read before the change, because `folder_text()` tells the folder in force and the move
  // note names the old one.
  const std::string old_folder = p.host->folder_text();
  auto target = p.run.dir.path() / "elsewhere";
  std::filesystem::create_directory(target);
  ASSERT_TRUE(p.host->change_folder(target.string()));
  ASSERT_TRUE(p.wait_for([&] { return p.host->generation() == 2 && !p.status_is(protocol::ConversationStatus::starting); }));
  EXPECT_EQ(p.host->folder_record().path, target);
  p.host->with_state([&](AgentTurnState& s) {
    ASSERT_TRUE(s.catch_up);
    EXPECT_NE(s.catch_up->find("This conversation moved from the folder " + old_folder + " to " + target.string()),
              std::string::npos);
  });
  // The new agent's session opened in the new folder.
  bool in_target = false;
  // The record also holds the first start's session/new with the old folder. Each match overwrites
  // the flag, so the last session opened decides the result.
  for (const auto& m : acp::testing::received(p.run.record))
    if (const auto* method = m.find("method"); method && method->as_string() == "session/new")
      in_target = m.find("params")->find("cwd")->as_string() == target.string();
  EXPECT_TRUE(in_target);
  // The folder in force again is nothing to do.
  EXPECT_TRUE(p.host->change_folder(target.string()));
  // The repeated request succeeds without a restart, so the generation stays where the real move
  // left it.
  EXPECT_EQ(p.host->generation(), 2u);
}

// Runs three ways a start can fail: the process dies, the agent wants a sign-in, and the name is
// unknown. Each must produce a card, end the pane's status and keep the same failure in the state.
TEST(AgentLifecycle, StartFailuresBecomeSetupCards) {
  SKIP_WITHOUT_PEERS();
  struct Case {
    std::string agent;
    // Only the start of the message is compared, as the rest can carry the agent's own error text.
    std::string message_start;
    bool sign_in;
  };
  // "nosuch" is absent from the `[agents]` table the fixture writes, so this case needs no agent
  // program to fail.
  for (const auto& c : std::vector<Case>{
           {"crash_start", "could not start crash_start: ", false},
           {"auth", "auth is not signed in: ", true},
           {"nosuch", "could not start nosuch: no session named nosuch", false},
       }) {
    SCOPED_TRACE(c.agent);
    // A new host for each case makes the first card in `seen` that case's own.
    PeerHost p(c.agent);
    p.host->start_agent_in_background(c.agent);
    ASSERT_TRUE(p.wait_for([&] { return !p.of<update::SetupRequired>().empty(); }));
    auto failure = p.of<update::SetupRequired>().front().failure;
    EXPECT_EQ(failure.agent, c.agent);
    EXPECT_TRUE(failure.message.starts_with(c.message_start)) << failure.message;
    EXPECT_EQ(std::holds_alternative<protocol::recovery::SignIn>(failure.recovery), c.sign_in);
    // Waited for separately, because the card may arrive before the status has changed.
    ASSERT_TRUE(p.wait_for([&] { return p.status_is(protocol::ConversationStatus::ended); }));
    p.host->with_state([&](AgentTurnState& s) { EXPECT_EQ(s.shown_failure->message, failure.message); });
  }
}

// The second argument of `handle_agent_event` is the generation the event belongs to. After the
// change the current one is 2, so events marked 1 must leave both transcript and status alone.
TEST(AgentLifecycle, EventsOfAReplacedAgentAreDropped) {
  SKIP_WITHOUT_PEERS();
  PeerHost p("full");
  ASSERT_TRUE(p.start("full"));
  p.host->change_agent("plain");
  ASSERT_TRUE(p.wait_for([&] { return p.host->generation() == 2 && !p.status_is(protocol::ConversationStatus::starting); }));
  auto frames = [&] { return p.host->with_state([](AgentTurnState& s) { return s.transcript.size(); }); };
  // Counted once the change has settled, so that frames added by the change itself do not disturb
  // the comparison.
  const auto before = frames();
  p.host->handle_agent_event({acp::SessionEvent::Frame{protocol::frame::Agent{"late words", ""}}}, 1);
  p.host->handle_agent_event({acp::SessionEvent::AgentEnded{"agent ended", false}}, 1);
  EXPECT_EQ(frames(), before);
  EXPECT_FALSE(p.status_is(protocol::ConversationStatus::ended));
  // The same type of frame is accepted under the current generation, which shows that the number
  // decides and not the content.
  p.host->handle_agent_event({acp::SessionEvent::Frame{protocol::frame::Agent{"current words", ""}}}, 2);
  EXPECT_EQ(frames(), before + 1);
}

// Puts the host into each busy state by hand and asks for another folder. Restarting, a change
// under way and a starting agent refuse the request; a working agent accepts it and keeps the pick
// for later.
TEST(AgentLifecycle, TheGateRefusesOrKeepsAPickWhileTheAgentIsBusy) {
  SKIP_WITHOUT_PEERS();
  PeerHost p("full");
  ASSERT_TRUE(p.start("full"));
  // It has to differ from the folder in force, since asking for the same folder counts as nothing
  // to do and would not test the gate.
  auto other = (p.run.dir.path() / "other").string();
  std::filesystem::create_directory(other);
  struct Case {
    std::function<void(AgentTurnState&)> set;
    // No text means the request must succeed and be kept as a pending pick.
    std::optional<std::string> refusal;
  };
  for (const auto& c : std::vector<Case>{
           {[](AgentTurnState& s) { s.restarting = true; }, std::string(kRestartingPane)},
           {[](AgentTurnState& s) { s.change_in_progress = true; }, std::string(kChangeUnderWay)},
           {[](AgentTurnState& s) { s.status = AgentStatus::starting; }, "Wait for the agent to start before changing folder"},
           {[](AgentTurnState& s) { s.status = AgentStatus::working; }, std::nullopt},
       }) {
    // Resets everything a previous case touched; otherwise `restarting` from the first case would
    // still be set in the second and decide its answer.
    p.host->with_state([&](AgentTurnState& s) {
      s.restarting = s.change_in_progress = false;
      s.status = AgentStatus::idle;
      s.pending_picks.clear();
      c.set(s);
    });
    auto r = p.host->change_folder(other);
    if (c.refusal) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), *c.refusal);
    } else {
      ASSERT_TRUE(r);
      // Picks are kept under the option's id. `at` throws when the entry is missing, so a lost
      // pick fails the test.
      p.host->with_state([&](AgentTurnState& s) { EXPECT_EQ(s.pending_picks.at("olva:folder"), other); });
    }
  }
  EXPECT_EQ(p.host->generation(), 1u);
  // A change of agent while one runs is told as a notice, nothing starts.
  p.host->with_state([](AgentTurnState& s) { s.change_in_progress = true; });
  p.host->change_agent("plain");
  // There is no waiting here: the notice must already be queued when `change_agent` returns.
  p.drain();
  ASSERT_FALSE(p.of<update::Notice>().empty());
  EXPECT_EQ(p.of<update::Notice>().back().message, kChangeUnderWay);
  EXPECT_EQ(p.host->current_agent(), "full");
  // The flag was set by hand and no real change will clear it, so the test does so before the
  // fixture stops the agent.
  p.host->with_state([](AgentTurnState& s) { s.change_in_progress = false; });
}

// Attaches a recorder before the first start, changes agent once, then reads the file back as text
// to see what was written.
TEST(AgentLifecycle, TheHistoryRecordsTheNewAgentItsSessionsAndTheNotices) {
  SKIP_WITHOUT_PEERS();
  PeerHost p("full");
  SessionMeta meta;
  meta.session_id = "conv-1";
  auto recorder = open_history_recorder(p.run.dir.path() / "history", "conv-1", meta);
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(recorder->start_recording());
  // The path is taken now because the recorder is moved into the host on the next line.
  const auto file = recorder->path();
  p.host->set_history(std::move(*recorder));
  ASSERT_TRUE(p.start("full"));
  p.seed_transcript();
  p.host->change_agent("plain");
  ASSERT_TRUE(p.wait_for([&] { return p.host->generation() == 2 && !p.status_is(protocol::ConversationStatus::starting); }));
  std::ifstream in(file);
  std::string last_meta, text;
  for (std::string line; std::getline(in, line);) {
    text += line + "\n";
    // The file can hold several of these lines. Keeping only the last one checks the newest state,
    // while the events are searched in the whole text.
    if (line.find("\"session_meta\"") != std::string::npos) last_meta = line;
  }
  EXPECT_NE(last_meta.find("\"agent\":\"plain\""), std::string::npos) << last_meta;
  // The first agent's session is kept for a later return, and the old session id retired.
  EXPECT_NE(last_meta.find("\"native_sessions\":[{\"agent\":\"full\""), std::string::npos) << last_meta;
  EXPECT_NE(text.find("olva:switched"), std::string::npos);
  EXPECT_NE(text.find("olva:timing_status"), std::string::npos);
}

// Two starts in a row must leave one installed agent, and stopping must close its one session.
TEST(AgentLifecycle, ASecondBackgroundStartReplacesTheFirstAndStoppingEndsTheAgent) {
  SKIP_WITHOUT_PEERS();
  PeerHost p("full");
  // Nothing started and nothing running: stopping succeeds at once.
  EXPECT_TRUE(rt().block_on(p.host->stop_pane_agent()));
  p.host->start_agent_in_background("full");
  p.host->start_agent_in_background("full");
  ASSERT_TRUE(p.wait_for([&] { return p.host->generation() >= 1 && p.status_is(protocol::ConversationStatus::idle); }));
  // Gives the replaced start time to install its agent if it had not been dropped, which would
  // show as generation 2. Without the pause the check could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Only the second start installed its agent.
  EXPECT_EQ(p.host->generation(), 1u);
  EXPECT_TRUE(rt().block_on(p.host->stop_pane_agent()));
  auto methods = p.methods();
  // The stop at the top had no session to close, and the fixture's own stop has not run yet, so
  // one close is expected.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "session/close"), 1);
}

// Covers the sign-in check on both paths, a change to the managed agent and a direct start of it,
// and between them a change of model that needs no restart.
TEST(AgentLifecycle, TheManagedAgentNeedsASignInHereAndSwitchesModelsInPlace) {
  SKIP_WITHOUT_PEERS();
  const std::string connect =
      "Connect your Olva account to use Olva AI on this machine. Your conversation will continue after you approve access.";
  {
    // This host has its own scope, so its agent is stopped and OLVA_HOME restored before the
    // second host sets its own.
    PeerHost p("full");
    ASSERT_TRUE(p.start("full"));
    *p.signed_in = false;
    p.host->change_agent("olva-ai/fast");
    p.drain();
    ASSERT_FALSE(p.of<update::SetupRequired>().empty());
    EXPECT_EQ(p.of<update::SetupRequired>().back().failure.message, connect);
    EXPECT_EQ(p.host->current_agent(), "full");
    // Signed in, the change goes ahead.
    *p.signed_in = true;
    p.host->change_agent("olva-ai/fast");
    // The agent's name is compared without the "/fast" part, which names a model and not another
    // agent.
    ASSERT_TRUE(p.wait_for([&] { return p.host->current_agent() == "olva-ai" && !p.status_is(protocol::ConversationStatus::starting); }));
    // The running managed agent is asked for the model in place; this one offers no model.
    p.seen.clear();
    p.host->change_agent("olva-ai/other");
    p.drain();
    ASSERT_FALSE(p.of<update::Notice>().empty());
    EXPECT_EQ(p.of<update::Notice>().back().message, "this agent has no model to set");
    // The start and the change to the managed agent made 2. Asking for another model must not add
    // to it, even when the agent cannot do it.
    EXPECT_EQ(p.host->generation(), 2u);
  }
  PeerHost p("olva-ai");
  *p.signed_in = false;
  p.host->start_agent_in_background("olva-ai");
  ASSERT_TRUE(p.wait_for([&] { return !p.of<update::SetupRequired>().empty(); }));
  EXPECT_EQ(p.of<update::SetupRequired>().front().failure.message, connect);
  EXPECT_TRUE(std::holds_alternative<protocol::recovery::SignIn>(p.of<update::SetupRequired>().front().failure.recovery));
  // The refused start installed nothing, so the host is still at its initial generation.
  EXPECT_EQ(p.host->generation(), 0u);
}

// Checks first that a private chat gets no offer of the models, then that an ordinary one does.
TEST(AgentLifecycle, TheCatalogueWatchOffersTheManagedModels) {
  SKIP_WITHOUT_PEERS();
  PeerHost p("full");
  p.host->with_state([](AgentTurnState& s) { s.private_chat = true; });
  p.host->start_connectivity_watch();
  // Spans about four catalogue intervals, enough for an offer to appear if the private chat did
  // not prevent it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  p.drain();
  EXPECT_TRUE(p.of<update::Options>().empty());
  p.host->with_state([](AgentTurnState& s) { s.private_chat = false; });
  // Called again after the flag is cleared; the test does not expect the earlier call to notice
  // the change.
  p.host->start_connectivity_watch();
  ASSERT_TRUE(p.wait_for([&] {
    for (const auto& o : p.of<update::Options>())
      for (const auto& c : o.options.front().choices)
        if (c.value == "olva-ai/m1") return true;
    return false;
  }));
}

// Changes the saved accounts while the watches run and expects the picker to follow, then tries
// account switches that are refused, needless or failing.
TEST(AgentLifecycle, TheWatchesKeepTheAgentPickerCurrent) {
  SKIP_WITHOUT_PEERS();
  PeerHost p("full");
  ASSERT_TRUE(p.start("full"));
  p.host->start_host_watchers();
  // Searches from the newest update backwards and stops at the first Options it meets. A value
  // that only an older picker offered therefore does not count.
  auto picker_has = [&](const std::string& value) {
    for (auto it = p.seen.rbegin(); it != p.seen.rend(); ++it)
      if (const auto* o = std::get_if<update::Options>(&*it)) {
        for (const auto& c : o->options.front().choices)
          if (c.value == value) return true;
        return false;
      }
    return false;
  };
  *p.saved = {{"work", "Work", "full", agents::setup::Subscription{}}};
  // An account's value is the agent, a slash and the connection's id, so "work" saved for "full"
  // gives "full/work".
  ASSERT_TRUE(p.wait_for([&] { return picker_has("full/work"); }));
  auto options = p.host->current_session_options();
  ASSERT_EQ(options.front().id, "olva:agent");
  bool own = false;
  for (const auto& c : options.front().choices) own = own || c.name == "full, me@example.com";
  EXPECT_TRUE(own);
  // A connection saved for another agent does not count for this one.
  auto refused = p.host->set_agent_connection("gone");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "This account is no longer available for this agent");
  // The account in force again is nothing to do.
  EXPECT_TRUE(p.host->set_agent_connection(""));
  EXPECT_EQ(p.host->generation(), 1u);
  // An account the saved file does not hold: the switch fails and says so, the old account stays.
  ASSERT_TRUE(p.host->set_agent_connection("work"));
  // The call above succeeds because "work" is in the list the callback returns. The failure comes
  // later, so it can only be seen as a notice.
  ASSERT_TRUE(p.wait_for([&] {
    for (const auto& n : p.of<update::Notice>())
      if (n.message.starts_with("Could not switch account: ")) return true;
    return false;
  }));
  // No connection means the agent's own account, the one it had before the switch.
  EXPECT_EQ(p.host->current_connection(), std::nullopt);
  p.host->with_state([](AgentTurnState& s) {
    // The failed switch leaves the queue paused but clears the change flag, which would otherwise
    // refuse the next change.
    EXPECT_TRUE(s.queue_paused);
    EXPECT_FALSE(s.change_in_progress);
  });
  // A new saved account appears in the picker within a pass or two.
  p.saved->push_back({"home", "Home", "full", agents::setup::Subscription{}});
  ASSERT_TRUE(p.wait_for([&] { return picker_has("full/home"); }));
}

}  // namespace
}  // namespace olva::core::conversation
