// Against a real `wexel-core` started for each test in a folder of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "base/testing/folders.h"
#include "base/testing/run_task.h"
#include "base/testing/temp.h"
#include "wexel/clients.h"
#include "wexel/layout_cache.h"
#include "wexel/placement.h"
#include "wexel/script_run.h"
#include "wexel/spaces.h"
#include "wexel/terminal_session.h"

namespace olva::wexel {
namespace {

namespace fs = std::filesystem;
using base::async::Task;
using base::json::Object;
using base::json::Value;

// Gives each test its own folder, socket and home, and a server that is started by the first call
// that needs one. The environment settings are declared before the runtime, so they are destroyed
// after it and still hold while TearDown reaches the server.
class LocalSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path build = base::testing::build_folder();
    ASSERT_TRUE(fs::exists(build / "bin" / "wexel-core")) << build;
    // The mode is set separately because create_directories leaves it to the umask, and a runtime
    // directory is meant for its owner alone.
    fs::create_directories(dir_.path() / "run");
    ::chmod((dir_.path() / "run").c_str(), 0700);
    binary_.emplace("OLVA_WEXEL_BINARY", (build / "bin" / "wexel-core").string());
    socket_.emplace("WX_SOCKET", (dir_.path() / "run" / "wx.sock").string());
    runtime_dir_.emplace("XDG_RUNTIME_DIR", (dir_.path() / "run").string());
    heartbeat_.emplace("WX_HEARTBEAT_MS", "100");
    home_.emplace("HOME", dir_.path().string());
  }

  void TearDown() override {
    // Stops the server over a connection made here, since a test may have closed the shared client
    // or stopped the server itself. A failed connect is passed over for that second case.
    auto stop = []() -> Task<void> {
      auto client = co_await WexelClient::connect(wexel_endpoint_path().value());
      if (client) (void)co_await (*client)->call("server.stop", Object{});
    };
    // The time limit keeps a server that does not answer from holding up the whole test run. The
    // runtime must still be up for this, so its shutdown comes after.
    runtime_.block_on(base::async::with_timeout(std::chrono::seconds(10), stop()));
    runtime_.shutdown();
  }

  template <class T>
  T run(Task<T> task) {
    return base::testing::run_within(runtime_, std::move(task));
  }

  // Throws instead of asserting, because GoogleTest's fatal assertions work only in functions that
  // return void. The exception fails the test that called.
  std::shared_ptr<WexelClient> client() {
    auto c = run(start_local_session_server());
    if (!c) throw std::runtime_error(c.error().to_string());
    return *c;
  }

  base::testing::TempDir dir_{"olva-wexel"};
  std::optional<base::testing::ScopedEnv> binary_, socket_, runtime_dir_, heartbeat_, home_;
  base::async::Runtime runtime_{2};
};

// Covers both halves of the sharing: callers that overlap or follow each other get the same
// client, and once its connection has ended the next caller gets another.
TEST_F(LocalSessionTest, EveryCallerSharesOneClientUntilItsConnectionEnds) {
  auto both = []() -> Task<std::pair<std::shared_ptr<WexelClient>, std::shared_ptr<WexelClient>>> {
    using namespace boost::asio::experimental::awaitable_operators;
    // The && operator runs both starts at the same time, so the second caller arrives while the
    // first may still be starting the server.
    auto [a, b] = co_await (start_local_session_server() && start_local_session_server());
    // A failed start turns into a null pointer, which the assertion on both pointers then catches.
    co_return std::make_pair(a ? *a : nullptr, b ? *b : nullptr);
  };
  auto [first, second] = run(both());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first, second) << "one server start, one connection, two shares";
  EXPECT_TRUE(first->cached_layout()) << "it opens with the stored layout in its cache";
  EXPECT_EQ(run(live_session_clients()), 1u);
  EXPECT_EQ(client(), first);

  // The server goes: the kept client is worn out, and the next caller gets a new one.
  (void)run(first->call("server.stop", Object{}));
  // The reply to the stop call can come before the client notices the closed connection, so this
  // looks again every 20 ms, for about 2 seconds at most.
  for (int i = 0; i < 100 && !first->end_reason(); ++i) runtime_.block_on(base::async::sleep(std::chrono::milliseconds(20)));
  EXPECT_EQ(first->end_reason(), "the core closed the connection");
  // Waits separately for new subscriptions to be refused, so the test does not assume that this
  // happens at the same moment as the end reason appears.
  for (int i = 0; i < 100 && first->subscribe_events(); ++i) runtime_.block_on(base::async::sleep(std::chrono::milliseconds(20)));
  auto feed = first->subscribe_events();
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error().to_string(), "the core closed the connection");
  auto again = client();
  EXPECT_NE(again, first);
  EXPECT_FALSE(again->end_reason());
}

// The server is told to beat every 100 ms and the connection is watched for 1000 ms of silence.
// The wait of 2500 ms is over twice that limit, so without heartbeats the watch would have ended
// the connection.
TEST_F(LocalSessionTest, TheServersHeartbeatKeepsAQuietConnectionOpen) {
  client();  // starts the server
  // A second connection, apart from the shared client, on which the test makes no calls that could
  // break the silence.
  auto connection = run(CoreConnection::connect(wexel_endpoint_path().value()));
  ASSERT_TRUE(connection) << connection.error().to_string();
  (*connection)->watch_silence(std::chrono::milliseconds(1000));
  runtime_.block_on(base::async::sleep(std::chrono::milliseconds(2500)));
  EXPECT_EQ((*connection)->end_reason(), std::nullopt);
}

// Walks one pane through its states: a chat with no terminal, a pane id that does not exist, and a
// terminal without a record. Then it checks which versions the layout cache accepts.
TEST_F(LocalSessionTest, LookupsAnswerFromTheCachedLayoutAndRecords) {
  // The server this client started gave the session its first space: a new chat in the home folder.
  auto c = client();
  const std::string folder = dir_.path().string();
  auto entries = run(session_agent_entries(*c));
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty()) << "a new chat without a terminal carries no agent";
  auto activity = run(agent_activity_for(*c, "w1:p1"));
  ASSERT_TRUE(activity);
  EXPECT_EQ(activity->cwd, folder);
  // Two layers: the outer value says that the pane exists, the empty inner one that it has no
  // terminal. Asking for the record of the same pane is an error instead.
  auto chat = pane_terminal(*c, "w1:p1");
  ASSERT_TRUE(chat);
  EXPECT_EQ(*chat, std::nullopt);
  EXPECT_EQ(pane_terminal_record(*c, "w1:p1").error().to_string(), "this pane runs nothing yet");
  EXPECT_EQ(pane_folder(*c, "w1:p1"), folder);
  EXPECT_EQ(pane_terminal(*c, "w9:p9").error().to_string(), "there is no pane w9:p9");
  EXPECT_EQ(pane_terminal_record(*c, "w9:p9").error().kind, WexelClientError::Kind::layout);

  // A pane showing a terminal nobody has heard of.
  ASSERT_TRUE(run(update_versioned_document(*c, [](Document& d) -> std::expected<void, WexelClientError> {
    // The edit accepts a terminal address without asking whether such a terminal exists, which is
    // how the pane comes to name t999.
    OLVA_TRY_MAP(set_pane_shows(d, "w1:p1", shows::Running{PaneProgram("shell"), "t999"}), WexelClientError::from_layout);
    return {};
  })));
  // Looked up with no wait in between, so the update must already have reached this client's
  // cache.
  auto unheard = pane_terminal_record(*c, "w1:p1");
  ASSERT_FALSE(unheard);
  EXPECT_EQ(unheard.error().kind, WexelClientError::Kind::no_record);
  EXPECT_EQ(unheard.error().subject, "t999");

  // An older version offered to the cache changes nothing; the same version replaces.
  auto [kept, version] = *c->cached_layout();
  // The offered document has no spaces, so the count tells which one the cache holds: 1 while the
  // older version is turned away, 0 once the equal version has replaced it.
  c->cache_layout(initial_layout_document(), version - 1);
  EXPECT_EQ(c->cached_layout_document().spaces.size(), 1u);
  Document before = c->cached_layout_document();
  c->cache_layout(initial_layout_document(), version);
  EXPECT_TRUE(c->cached_layout_document().spaces.empty());
  EXPECT_EQ(before.spaces.size(), 1u) << "a copy taken before stays as it was";
}

// Compares the two ways to connect: the client that starts the server finds a first space made for
// it, while a later client of the running server only has leftovers cleared away.
TEST_F(LocalSessionTest, AServerStartedHereGetsAFirstSpaceAndEveryConnectSettlesWhatDisagrees) {
  auto c = client();
  Document first = c->cached_layout_document();
  ASSERT_EQ(first.spaces.size(), 1u);
  EXPECT_EQ(first.focused_space, "w1");
  const auto& pane = std::get<LayoutPane>(first.spaces[0].tabs.at(0).root);
  EXPECT_EQ(std::get<shows::NewChat>(pane.shows).folder, dir_.path().string());

  // A pane whose program ended: the next client of the running server takes it out at connect,
  // and adds no space of its own.
  RunParams params;
  // The program true exits at once, so this terminal soon stops being live while its pane stays in
  // the layout.
  params.argv = {"true"};
  auto started = run(c->call("terminal.run", run_params_to_json(params)));
  ASSERT_TRUE(started) << started.error().to_string();
  const std::string ended = terminal_from_json(*started)->address;
  ASSERT_TRUE(run(update_versioned_document(*c, [&](Document& d) -> std::expected<void, WexelClientError> {
    OLVA_TRY_MAP(add_pane_beside(d, "w1:p1", Placement::Right, 0.5f,
                                 PaneContent{std::nullopt, shows::Running{PaneProgram("shell"), ended}}, true),
                 WexelClientError::from_layout);
    return {};
  })));
  // Waits up to about 4 seconds until the record says the program has ended; a record that has not
  // arrived yet counts as not ended. Reconnecting earlier could find the terminal still live and
  // keep its pane.
  for (int i = 0; i < 200; ++i) {
    auto t = c->terminal_record(ended);
    if (t && !t->state.is(word::TerminalState::live)) break;
    runtime_.block_on(base::async::sleep(std::chrono::milliseconds(20)));
  }
  // Only the connection is closed, not the server, so the next call connects anew and does its
  // settling against a running server.
  c->close();
  auto again = client();
  ASSERT_NE(again, c);
  Document settled = again->cached_layout_document();
  EXPECT_EQ(settled.spaces.size(), 1u) << "the server was running: no first space";
  EXPECT_EQ(layout_terminal_addresses(settled), std::set<std::string>{}) << "the ended terminal's pane left";
  EXPECT_EQ(layout_panes(settled).size(), 1u);
  auto listed = run(again->call("terminal.list", list_params_to_json(ListParams{true, {}})));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->find("terminals")->as_array().empty()) << "and its record is removed";
}

// The shell prints its own environment and folder, so the check is on what the program really
// received and not on what was asked for.
TEST_F(LocalSessionTest, APaneTerminalIsToldItsPaneIsComingAndStartsAtHomeWithThisProgramsSearchPath) {
  auto c = client();
  TerminalSpec spec;
  // The sleep keeps the program running while the test reads its screen.
  spec.command = {"sh", "-c", "echo \"[$OLVA_PANE_COMING/$__NIXOS_SET_ENVIRONMENT_DONE/$PATH]\"; pwd; sleep 30"};
  spec.program = "shell";
  auto started = run(start_pane_terminal(*c, spec));
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_EQ(started->labels.at("olva_unplaced"), "1");
  // Both variables are expected to be 1, followed by the search path of the test process itself.
  const std::string told = std::string("[1/1/") + std::getenv("PATH") + "]";
  std::string text;
  // pwd prints after echo, so once the folder is on the screen the bracketed line is there too. A
  // failed read keeps the old text and is tried again, for about 5 seconds in all.
  for (int i = 0; i < 100 && text.find(dir_.path().string()) == std::string::npos; ++i) {
    runtime_.block_on(base::async::sleep(std::chrono::milliseconds(50)));
    if (auto r = run(read_terminal(*c, started->address, std::nullopt))) text = *r;
  }
  std::string unwrapped = text;  // the screen wraps a long search path
  std::erase(unwrapped, '\n');
  EXPECT_NE(unwrapped.find(told), std::string::npos) << text;
  EXPECT_NE(text.find(dir_.path().string()), std::string::npos) << "no folder given: the home folder";
  // Ends the terminal now instead of leaving it to its 30 second sleep.
  runtime_.block_on(end_wexel_terminal(*c, started->address));
}

// Follows a script from the request to the layout, the screen and the terminal's record, then
// repeats the request with a pane that does not exist.
TEST_F(LocalSessionTest, AScriptRunsInANewShellPaneBelowTheOneThatAsked) {
  auto c = client();  // its first space's pane w1:p1 asks
  // The quote and the space in the name would break the script text if the folder were not quoted.
  const std::string work = (dir_.path() / "it's here").string();
  fs::create_directories(work);
  // The heading must show $(pwd) as typed, while the run must expand it. The exit sits in a
  // subshell so that the outer sh goes on to print the status and start the shell.
  auto answer = run(run_script_in_pane(work, "echo \"ran in $(pwd)\"; (exit 3)", "w1:p1"));
  EXPECT_EQ(answer, std::nullopt) << *answer;

  auto read = run(read_layout_document(*c));
  ASSERT_TRUE(read);
  const Tab& tab = read->document.spaces.at(0).tabs.at(0);
  // The tab's single pane has become a split: the asking pane is its first child and the new one,
  // being below, its second.
  const auto* split = std::get_if<Split>(&tab.root);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->direction, SplitDirection::down);
  EXPECT_EQ(split->ratio, 0.5f);
  EXPECT_EQ(std::get<LayoutPane>(*split->first).id, "w1:p1");
  const auto& added = std::get<LayoutPane>(*split->second);
  const auto& running = std::get<shows::Running>(added.shows);
  EXPECT_EQ(running.program, PaneProgram("shell"));
  EXPECT_EQ(tab.focused, added.id) << "the focus moves to the new pane";

  std::string text;
  // The status line is printed after the heading and the command's output, so waiting for it
  // covers the texts checked below.
  for (int i = 0; i < 100 && text.find("Script exited with status 3") == std::string::npos; ++i) {
    runtime_.block_on(base::async::sleep(std::chrono::milliseconds(50)));
    auto r = run(read_terminal(*c, running.terminal, std::nullopt));
    if (r) text = *r;
  }
  EXPECT_NE(text.find("Working folder: " + work), std::string::npos) << text;
  EXPECT_NE(text.find("Command: echo \"ran in $(pwd)\"; (exit 3)"), std::string::npos) << text;
  EXPECT_NE(text.find("ran in " + work), std::string::npos) << text;
  EXPECT_NE(text.find("Script exited with status 3"), std::string::npos) << text;
  auto record = pane_terminal_record(*c, added.id);
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_FALSE(record->labels.contains("olva_unplaced")) << "placed";
  EXPECT_EQ(pane_folder(*c, added.id), work);

  // A pane that is not there: nothing opens and nothing is left running.
  auto missing = run(run_script_in_pane(work, "true", "w9:p9"));
  EXPECT_EQ(missing, "Could not start the script: there is no pane w9:p9");
  auto listed = run(c->call("terminal.list", list_params_to_json(ListParams{true, {}})));
  ASSERT_TRUE(listed);
  // A shell left behind by the failed request would show up here as a second live terminal.
  std::size_t live = 0;
  for (const Value& t : listed->find("terminals")->as_array())
    if (t.find("state")->as_string() == "live") ++live;
  EXPECT_EQ(live, 1u) << "only the first script's shell";
}

}  // namespace
}  // namespace olva::wexel
