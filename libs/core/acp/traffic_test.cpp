// A whole turn against the SDK agent's "traffic" scenario: every session update kind, the
// extension notifications, and the agent's permission, file, terminal and relay requests served
// by this side against real files and child processes. The SDK checks each of our answers
// against the protocol's schema before the agent sees it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/async/timer.h"
#include "base/fs.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "core/acp/agent_start.h"
#include "core/acp/peer_agent_test_support.h"

namespace olva::core::acp {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace async = base::async;
namespace json = base::json;
namespace protocol = pane::protocol;
using async::Task;

/// Serves the turn like the host would: answers the permission with "yes"; every event until the
/// turn ends.
std::vector<SessionEvent> run_turn(RunningAgent& agent, PromptTurn turn) {
  (void)agent.commands.try_send(AgentCommand{AgentCommand::Prompt{std::move(turn)}});
  // The agent is passed as a parameter and not captured, so the coroutine does not depend on the
  // lambda object. The reference stays valid because block_on returns only once the task is done.
  auto serve = [](RunningAgent& a) -> Task<std::vector<SessionEvent>> {
    std::vector<SessionEvent> seen;
    // One deadline for the whole turn: each wait gets what is left of the 30 seconds, so a steady
    // flow of events cannot extend it.
    auto deadline = async::Clock::now() + 30s;
    while (async::Clock::now() < deadline) {
      auto next = co_await async::with_timeout(deadline - async::Clock::now(), a.events.recv());
      // A timeout and a closed channel both end the loop with the events seen so far. The caller
      // notices, because the last event is then not a TurnEnded.
      if (!next || !*next) break;
      // Stored before it is examined, so `p` below points into the vector. It is used up before
      // the next push_back can move the elements.
      seen.push_back(std::move(**next));
      if (const auto* p = std::get_if<SessionEvent::Permission>(&seen.back().value))
        (void)a.commands.try_send(AgentCommand{AgentCommand::Answer{"yes", p->request.id}});
      if (std::holds_alternative<SessionEvent::TurnEnded>(seen.back().value)) break;
    }
    co_return seen;
  };
  return rt().block_on(serve(agent));
}

// Picks the events of one kind in their original order. The pointers lead into `events`, so the
// vector must outlive them and must not be changed meanwhile.
template <class V>
std::vector<const V*> all_of(const std::vector<SessionEvent>& events) {
  std::vector<const V*> out;
  for (const auto& e : events)
    if (const auto* v = std::get_if<V>(&e.value)) out.push_back(v);
  return out;
}

// Signal 0 delivers nothing and just checks that the process exists. A missing or unreadable pid
// file counts as not alive. The test for a positive pid matters because atoi gives 0 for garbage,
// and kill with 0 addresses the caller's own process group. An exited process that has not been
// reaped still counts as alive.
bool process_alive(const std::string& pid_file) {
  auto text = base::read_file(pid_file);
  if (!text) return false;
  int pid = std::atoi(text->c_str());
  return pid > 0 && ::kill(pid, 0) == 0;
}

// The peer writes the answer to each of its requests into a results file under a short name, and
// the test reads that file once the turn has ended. It then checks the events reported to the
// host, and finally sends further commands to the same agent.
TEST(AgentTraffic, AWholeTurnIsServedAndReported) {
  SKIP_WITHOUT_PEERS();
  PeerRun run;
  std::string results = run.dir.file("results.json");
  // With echo as the local runtime, a relayed command prints its own arguments, which is what the
  // relay answer is compared with below.
  base::testing::ScopedEnv runtime{"OLVA_LOCAL_RUNTIME", std::string("/bin/echo")};
  auto launch = run.launch("traffic");
  // The assignments stand before the command and so reach the peer as environment variables: its
  // working folder and the place for its results.
  launch.command_line = "ACP_PEER_DIR=" + run.dir.path().string() + " ACP_PEER_RESULTS=" + results + " " +
                        launch.command_line;
  auto agent = rt().block_on(launch_acp_agent(std::move(launch)));
  ASSERT_TRUE(agent) << agent.error().to_string();
  auto events = run_turn(*agent, PromptTurn{{}, {}, "go", std::nullopt, std::nullopt});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<SessionEvent::TurnEnded>(events.back().value).outcome, (TurnOutcome{TurnOutcome::Stopped{"end_turn"}}));

  // What the agent got back from each request.
  auto read = json::parse(base::read_file(results).value_or("{}")).value();
  // Returns a null value when the answer is absent, so a missing request is reported by name and
  // the remaining checks still run.
  auto ok = [&](const char* name) -> json::Value {
    const auto* r = read.find(name);
    EXPECT_TRUE(r && r->find("ok")) << name << ": " << (r ? json::write(*r) : "missing");
    return r && r->find("ok") ? *r->find("ok") : json::Value();
  };
  auto error_data = [&](const char* name) -> std::string {
    const auto* e = json_pointer(read, std::string("/") + name + "/error/data");
    EXPECT_TRUE(e && e->is_string()) << name << ": " << json::write(read);
    return e && e->is_string() ? e->as_string() : "";
  };
  // This is the "yes" that run_turn sent when the permission event arrived.
  EXPECT_EQ(json::write(ok("permission")), R"({"outcome":{"outcome":"selected","optionId":"yes"}})");
  (void)ok("write");
  // The file keeps its CRLF line ends on disk, while the slice read from it below has a plain
  // newline.
  EXPECT_EQ(base::read_file(run.dir.file("sub/new.txt")).value_or(""), "a\r\nb\r\nc");
  EXPECT_EQ(json::write(ok("read")), R"({"content":"b\n"})");
  // The file exists at this point, so the refusal is due to the relative path alone.
  EXPECT_EQ(error_data("read_relative"), "could not read sub/new.txt: the path is not absolute");
  EXPECT_EQ(error_data("read_missing"), "could not read " + run.dir.file("none.txt") + ": No such file or directory (os error 2)");
  EXPECT_EQ(json::write(ok("create")), R"({"terminalId":"term-1"})");
  // The conversation's id wins over the agent's value.
  EXPECT_NE(json::write(read.find("output_running")->as_object()).find("conv=conv-1"), std::string::npos);
  (void)ok("kill");
  // A killed process has a signal and no exit code, whereas the second terminal ends by itself
  // with a code and no signal.
  EXPECT_EQ(json::write(ok("wait_killed")), R"({"signal":"SIGKILL"})");
  (void)ok("release1");
  // Releasing a terminal makes its id unknown; its output can no longer be asked for.
  EXPECT_EQ(error_data("output_released"), "no terminal term-1");
  EXPECT_EQ(json::write(ok("wait2")), R"({"exitCode":3})");
  EXPECT_EQ(json::write(ok("output2")), R"({"output":"xxxx","truncated":true,"exitStatus":{"exitCode":3}})");
  (void)ok("release2");
  // Compared as a prefix, since the system's own reason follows the colon.
  EXPECT_TRUE(error_data("create_missing").starts_with("could not run \"" + run.dir.file("no-such-program") + "\": "));
  EXPECT_EQ(json::write(ok("relay")), R"({"stdout":"pane rename Build\n","stderr":"","code":0})");
  EXPECT_TRUE(read.find("relay_refused")->find("error"));
  // Killed and released terminals leave nothing of their process groups behind.
  auto gone = [&](const char* file) {
    // A kill takes effect some time after it is sent, so the process is polled for up to 5 seconds
    // instead of being checked once.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (process_alive(run.dir.file(file)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return !process_alive(run.dir.file(file));
  };
  // Proves that the grandchild was started and wrote its pid. Without this the next check would
  // also pass for a process that never existed, as a missing file counts as gone.
  EXPECT_TRUE(base::read_file(run.dir.file("grandchild1")).has_value());
  EXPECT_TRUE(gone("grandchild1"));
  EXPECT_TRUE(gone("grandchild2"));

  // What the host was told, in order.
  std::vector<std::string> raw_kinds;
  for (const auto* r : all_of<SessionEvent::Raw>(events)) raw_kinds.push_back(r->update.find("sessionUpdate")->as_string());
  EXPECT_EQ(raw_kinds, (std::vector<std::string>{"user_message_chunk", "user_message_chunk", "agent_message_chunk",
                                                 "agent_message_chunk", "agent_thought_chunk", "tool_call",
                                                 "tool_call_update", "plan", "available_commands_update",
                                                 "current_mode_update", "config_option_update", "session_info_update",
                                                 "usage_update", "async_task_spawned"}));
  // Our own message record comes first, with its prompt mark.
  EXPECT_EQ(json::write(all_of<SessionEvent::Raw>(events)[0]->update),
            R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"go"},"_meta":{"olva":{"prompt":true}}})");
  // Fourteen raw updates make eight frames. The two user message chunks give one User frame, the
  // session info gives none, and the mode, config, usage and task updates are reported through
  // events of their own below.
  std::vector<std::size_t> frame_kinds;
  for (const auto* f : all_of<SessionEvent::Frame>(events)) frame_kinds.push_back(f->frame.index());
  EXPECT_EQ(frame_kinds, (std::vector<std::size_t>{0, 1, 2, 3, 4, 4, 5, 6}));  // User Agent Content Thought Tool Tool Plan Commands
  auto usage = all_of<SessionEvent::Usage>(events);
  ASSERT_EQ(usage.size(), 1u);
  // Both numbers are shortened by cutting, so this stands for at least 1000 but fewer than 2000
  // used.
  EXPECT_EQ(usage[0]->reading.text, "1k/200k");
  auto options = all_of<SessionEvent::Options>(events);
  ASSERT_EQ(options.size(), 3u);  // the session's start, the mode update, the agent's new config options
  // The mode is the last of the merged options here, and the option the agent changes later is the
  // first.
  EXPECT_EQ(options[0]->options.back().current, "ask");
  EXPECT_EQ(options[1]->options.back().current, "code");
  EXPECT_EQ(options[2]->options.front().current, "high");
  auto terminals = all_of<SessionEvent::Terminal>(events);
  ASSERT_FALSE(terminals.empty());
  // The id own-1 belongs to a terminal the agent runs itself and describes in its updates; the
  // term-N ids are given out by this side.
  EXPECT_EQ(terminals[0]->report, (TerminalReport{"own-1", "compiling", std::nullopt, false}));
  bool reported_exit = false;
  // A terminal may be reported several times, and reports without an exit are passed over, so the
  // result comes from the last one that has it.
  for (const auto* t : terminals)
    if (t->report.terminal_id == "term-2" && t->report.exit) reported_exit = t->report.exit->exit_code == 3u;
  EXPECT_TRUE(reported_exit);
  auto tasks = all_of<SessionEvent::AsyncTask>(events);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]->update, (AsyncTaskUpdate{AsyncTaskUpdate::Spawned{"bg-1", "t1", "watch", std::nullopt}}));
  EXPECT_EQ(all_of<SessionEvent::Idle>(events).size(), 1u);
  auto permissions = all_of<SessionEvent::Permission>(events);
  ASSERT_EQ(permissions.size(), 1u);
  const auto& asked = permissions[0]->request;
  EXPECT_EQ(asked.title, "Run the build");  // from the tool call reported earlier
  ASSERT_EQ(asked.options.size(), 2u);
  EXPECT_EQ(asked.options[0].id, "yes");  // allowing first
  EXPECT_TRUE(asked.options[0].approves);

  // Settings and background-task stops afterwards.
  (void)agent->commands.try_send(AgentCommand{AgentCommand::SetConfigOption{"mode", "ask"}});
  (void)agent->commands.try_send(AgentCommand{AgentCommand::StopAsyncTask{"bg-1"}});
  (void)agent->commands.try_send(AgentCommand{AgentCommand::StopAsyncTask{"bg-stoppable"}});
  // No single event marks the end of these three commands, so collecting stops after 3 seconds of
  // silence. The wait starts anew with each event.
  auto collect = [](RunningAgent& a) -> Task<std::vector<SessionEvent>> {
    std::vector<SessionEvent> seen;
    for (;;) {
      auto next = co_await async::with_timeout(3s, a.events.recv());
      if (!next || !*next) break;
      seen.push_back(std::move(**next));
    }
    co_return seen;
  };
  auto later = rt().block_on(collect(*agent));
  auto results_of = all_of<SessionEvent::SettingResult>(later);
  // Of the three commands just the setting produces a SettingResult; the two stops do not.
  ASSERT_EQ(results_of.size(), 1u);
  EXPECT_EQ(results_of[0]->outcome, (SettingOutcome{SettingOutcome::Applied{}}));
  auto ended = all_of<SessionEvent::AsyncTask>(later);
  ASSERT_EQ(ended.size(), 1u);  // the stoppable one confirmed; the other is ended anyway
  EXPECT_EQ(ended[0]->update, (AsyncTaskUpdate{AsyncTaskUpdate::Ended{"bg-1"}}));
  auto methods = methods_of(received(run.record));
  // The command was a config option named mode, but this agent offers it through the older modes
  // list, so it must go out as session/set_mode, and once.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "session/set_mode"), 1);
  auto sent = received(run.record);
  // The first member of the stop request's params must be the session's id, here new-1, and not
  // the id of the task.
  for (const auto& m : sent)
    if (const auto* method = m.find("method"); method && method->as_string() == "_session/async_task/stop")
      EXPECT_EQ(json::write(m.find("params")->as_object().members().front().value), "\"new-1\"");
}

}  // namespace
}  // namespace olva::core::acp
