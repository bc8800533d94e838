// Against the real terminal-session server: a `wexel-core` started for each test.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <list>
#include <iostream>
#include <thread>

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>

#include "base/async/child.h"
#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "base/json/write.h"
#include "base/testing/folders.h"
#include "base/testing/temp.h"
#include "wexel/endpoint.h"
#include "wexel/pane_identity.h"
#include "wexel/placement.h"
#include "wexel/script_run.h"

namespace olva::wexel {
namespace {

namespace fs = std::filesystem;
using base::async::Task;
using base::json::Object;
using base::json::Value;

// Decides which role this test binary plays. Unset, it is the ordinary run and the fixture's tests
// work while `StopsHalfway` skips; set, it is the child started by the reconciliation test and the
// fixture's tests skip instead.
constexpr const char* kChildMode = "OLVA_PLACEMENT_CHILD";
constexpr std::string_view kSaidMark = "placement child: ";

// The first line of the child's output that carries the mark, without it.
Task<std::string> said_line(base::async::Child::Pipe& pipe) {
  // The buffer lives across the rounds because a read may take in more than one line. `n` counts
  // up to and including the newline, so with "ab\ncd" read, `n` is 3, the line is "ab" and "cd"
  // stays for the next round.
  std::string buffer;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await boost::asio::async_read_until(pipe, boost::asio::dynamic_buffer(buffer), '\n',
                                                           boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // End of output arrives here as an error too. The text starts with "error" because the
    // reconciliation test tells a failed child from two addresses by that prefix.
    if (ec) co_return "error: the child ended before it said anything";
    std::string line = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    if (line.starts_with(kSaidMark)) co_return line.substr(kSaidMark.size());
  }
}

// Sleeps for ten minutes, far beyond the time limits used here, so a terminal that disappears
// during a test was ended by the code under test and did not simply finish.
TerminalSpec sleeper(std::optional<std::string> folder = {}, std::optional<std::string> label = {}) {
  return TerminalSpec{{"sleep", "600"}, {}, std::move(folder), std::move(label), "shell"};
}

// Blocks the calling thread until the task is done, and throws after 30 seconds so that a hanging
// task fails its test instead of stalling the run. The runtime is a parameter because one test
// drives a second one beside the fixture's.
template <class T>
T finish(base::async::Runtime& runtime, Task<T> task) {
  // The outcome is kept apart from the time limit: with_timeout would take a task's own failure
  // for its result.
  std::optional<T> out;
  // The task and the slot are parameters, not captures, so they belong to the coroutine's own
  // frame. `T` need not be default constructible, since the slot stays empty until the task gives
  // its outcome.
  auto whole = [](Task<T> t, std::optional<T>& o) -> Task<void> { o.emplace(co_await std::move(t)); };
  auto r = runtime.block_on(base::async::with_timeout(std::chrono::seconds(30), whole(std::move(task), out)));
  if (!r) throw std::runtime_error("the test's task did not finish in time");
  return std::move(*out);
}

// Each test gets a temporary folder, a socket, a server and a runtime of its own, so versions and
// ids start afresh and can be compared literally. The helpers that return a value throw on
// failure, because gtest's ASSERT macros work only in functions returning void.
class PlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but gtest still calls TearDown, which
    // therefore checks the same variable before it tries to stop a server.
    if (std::getenv(kChildMode)) GTEST_SKIP() << "the half-placing child runs only its own test";
    const fs::path build = base::testing::build_folder();
    ASSERT_TRUE(fs::exists(build / "bin" / "wexel-core")) << build;
    // The folder becomes XDG_RUNTIME_DIR, which has to be accessible to its owner alone. Creating
    // it leaves the mode to the umask, hence the explicit chmod.
    fs::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    // The variables must be set before the server is started below: the command inherits this
    // process's environment, and the clients work out their endpoint from the same settings.
    env_.emplace_back("OLVA_WEXEL_BINARY", (build / "bin" / "wexel-core").string());
    env_.emplace_back("WX_SOCKET", (dir_ / "run" / "wx.sock").string());
    env_.emplace_back("XDG_RUNTIME_DIR", (dir_ / "run").string());
    env_.emplace_back("OLVA_WEXEL_SESSION", "p");
    // Already running when the client comes, so the session's layout starts empty (a server the
    // client starts itself gets a first space).
    const std::string start = sh_single_quoted((build / "bin" / "wexel-core").string()) + " server start";
    ASSERT_EQ(std::system(start.c_str()), 0);
  }

  // The test's client is dropped first, then a fresh connection asks the server to stop, so this
  // works whether or not the test ever called `client()`. The environment entries are members and
  // still in force here, so the endpoint is the one of this test's server.
  void TearDown() override {
    if (!std::getenv(kChildMode)) {
      client_.reset();
      auto stop = []() -> Task<void> {
        auto c = co_await WexelClient::connect(wexel_endpoint_path().value());
        if (c) (void)co_await (*c)->call("server.stop", Object{});
      };
      runtime_.block_on(base::async::with_timeout(std::chrono::seconds(10), stop()));
    }
    // Runs in the child's mode as well, since the runtime is a member and exists even when the
    // test was skipped.
    runtime_.shutdown();
  }

  template <class T>
  T run(Task<T> task) {
    return finish(runtime_, std::move(task));
  }

  // Connects on the first call and hands out the same client afterwards, so its cached layout and
  // event stream span the whole test. The reference stays good until TearDown resets `client_`.
  WexelClient& client() {
    if (!client_) {
      auto c = run(start_local_session_server());
      if (!c) throw std::runtime_error(c.error().to_string());
      client_ = *c;
    }
    return *client_;
  }

  // A new connection on each call, with a cache separate from that of `client()`. The caller has
  // to hold the pointer for as long as a task refers to the client.
  std::shared_ptr<WexelClient> another_client() {
    auto c = run(WexelClient::connect(wexel_endpoint_path().value()));
    if (!c) throw std::runtime_error(c.error().to_string());
    return *c;
  }

  // Asks the server instead of the cache. Comparing the value before and after a call is how the
  // tests show that nothing was written, since each successful write moves the version on.
  std::uint64_t version() {
    auto read = run(read_layout_document(client()));
    if (!read) throw std::runtime_error(read.error().to_string());
    return read->version;
  }

  Document layout() {
    auto read = run(read_layout_document(client()));
    if (!read) throw std::runtime_error(read.error().to_string());
    return read->document;
  }

  // Skips the parsing into a `Document`, so a test can pin the stored JSON itself, including its
  // member order and its explicit nulls.
  std::string stored_text() {
    auto got = run(client().call("doc.get", Object{{"name", Value("olva")}}));
    if (!got) throw std::runtime_error(got.error().to_string());
    return base::json::write(*got->find("value"));
  }

  // Writes at the version just read and goes around `update_versioned_document`, which makes it
  // possible to store a layout that the normal path refuses to handle.
  void store(const Value& value) {
    auto written = run(set_wexel_doc(client(), "olva", value, version()));
    if (!written) throw std::runtime_error(written.error().to_string());
  }

  // Every terminal the server holds, by address.
  std::map<std::string, Terminal> terminals() {
    auto listed = run(client().call("terminal.list", list_params_to_json(ListParams{true, {}})));
    if (!listed) throw std::runtime_error(listed.error().to_string());
    std::map<std::string, Terminal> out;
    auto listing = read_server_record<Listing>(*listed);
    if (!listing) throw std::runtime_error(listing.error().to_string());
    // Indexing by `t.address` is sound although `t` is moved in the same statement: `std::move` is
    // only a cast, and the move itself happens in the assignment, after the key was used.
    for (Terminal& t : listing->terminals) out[t.address] = std::move(t);
    return out;
  }

  // Starts the terminal by a plain server call, without the pane code, so it carries just the
  // labels given here. That is how the tests imitate terminals of other programs and chats started
  // ahead.
  std::string run_terminal(std::vector<std::string> argv, std::map<std::string, std::string> labels = {}) {
    RunParams params;
    params.argv = std::move(argv);
    params.labels = std::move(labels);
    auto started = run(client().call("terminal.run", run_params_to_json(params)));
    if (!started) throw std::runtime_error(started.error().to_string());
    return terminal_from_json(*started)->address;
  }

  // Waits until the client's event stream has reported the terminal as `pred` wants it.
  template <class Pred>
  void await_record(const std::string& address, Pred pred) {
    // Up to 200 looks 25 ms apart, about five seconds. Polling is needed because the record
    // arrives through the event stream, independently of the call that started the terminal.
    for (int i = 0; i < 200; ++i) {
      auto record = client().terminal_record(address);
      if (record && pred(*record)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FAIL() << "the event stream never reported " << address << " as wanted";
  }

  // The order of the members matters: `dir_` is initialised from `temp_`, and destruction runs
  // backwards, so the client goes before the runtime and the folder goes last.
  base::testing::TempDir temp_{"placement"};
  fs::path dir_ = temp_.path();
  // A list builds each element in place and never relocates it, so adding entries requires neither
  // copying nor moving a `ScopedEnv`.
  std::list<base::testing::ScopedEnv> env_;
  base::async::Runtime runtime_{2};
  std::shared_ptr<WexelClient> client_;
};

// The result points into `d`, so it may be used only while that document lives. Null when no pane
// has the id, which the test of closing relies on.
const LayoutPane* pane_in(const Document& d, std::string_view id) {
  for (const LayoutPane* p : layout_panes(d))
    if (p->id == id) return p;
  return nullptr;
}

// Missing panes and new chats come back as texts in parentheses, so one string comparison covers
// all three cases and a mismatch reads plainly in the failure message.
std::string shown_terminal(const Document& d, std::string_view id) {
  const LayoutPane* p = pane_in(d, id);
  if (!p) return "(no pane)";
  const auto* running = std::get_if<shows::Running>(&p->shows);
  return running ? running->terminal : "(new chat)";
}

TEST_F(PlacementTest, PanesArePlacedWithTheirTerminalsOrTheTerminalsEndAgain) {
  WexelClient& c = client();
  const std::string folder = dir_.string();
  auto space = run(open_new_space(c, std::nullopt, folder, false));
  ASSERT_TRUE(space) << space.error().to_string();
  EXPECT_EQ(space->pane_id, "w1:p1");
  EXPECT_EQ(space->folder, folder);
  // The counters under `next` hold the number to be given out next: after w1, t1 and p1 each
  // stands at 2. The new space also has the focus, because `keep_focus` was false.
  EXPECT_EQ(stored_text(), R"({"format":2,"next":{"space":2,"tab":2,"pane":2},"spaces":[{"id":"w1","label":null,"folder":)" +
                               base::json::write(Value(folder)) +
                               R"(,"tabs":[{"id":"w1:t1","label":null,"root":{"type":"pane","id":"w1:p1","label":null,"shows":{"state":"new_chat","folder":)" +
                               base::json::write(Value(folder)) +
                               R"(}},"focused":"w1:p1","zoomed":false}],"active_tab":"w1:t1"}],"focused_space":"w1"})");

  auto beside = run(open_pane_beside(c, sleeper(folder, "logs"), "w1:p1", Placement::Right, 0.5f, true));
  ASSERT_TRUE(beside) << beside.error().to_string();
  EXPECT_EQ(beside->pane_id, "w1:p2");
  Document d = layout();
  // `std::get` throws when the root is not a split, so this line also checks that the single pane
  // became one. The old pane is first and the new one second because it was placed to the right.
  const auto& root = std::get<Split>(d.spaces[0].tabs[0].root);
  EXPECT_EQ(root.direction, SplitDirection::right);
  EXPECT_EQ(root.ratio, 0.5f);
  EXPECT_EQ(std::get<LayoutPane>(*root.first).id, "w1:p1");
  EXPECT_EQ(std::get<LayoutPane>(*root.second).label, "logs");
  EXPECT_EQ(d.spaces[0].tabs[0].focused, "w1:p1") << "the focus is kept";
  auto held = terminals();
  ASSERT_TRUE(held.contains(beside->terminal));
  EXPECT_FALSE(held[beside->terminal].labels.contains(kUnplacedLabel)) << "placed, so no longer unplaced";

  auto content = run(open_content_pane(c, sleeper(), "notes", "w1", true));
  ASSERT_TRUE(content) << content.error().to_string();
  d = layout();
  ASSERT_EQ(d.spaces[0].tabs.size(), 2u);
  EXPECT_EQ(d.spaces[0].tabs[1].label, "notes");
  EXPECT_EQ(d.spaces[0].active_tab, "w1:t1") << "keeping the focus leaves the active tab";

  // A layout edit that fails ends the terminal it started, and writes nothing.
  const std::uint64_t before = version();
  // Counted after two successful placements. The first pane holds a new chat and has no terminal,
  // so what has to stay unchanged is the terminals of the second and third panes.
  const std::size_t count = terminals().size();
  auto missing_pane = run(open_pane_beside(c, sleeper(), "w9:p9", Placement::Below, 0.5f, false));
  ASSERT_FALSE(missing_pane);
  EXPECT_EQ(missing_pane.error().to_string(), "there is no pane w9:p9");
  auto missing_space = run(open_content_pane(c, sleeper(), std::nullopt, "w7", false));
  ASSERT_FALSE(missing_space);
  EXPECT_EQ(missing_space.error().to_string(), "there is no space w7");
  EXPECT_EQ(terminals().size(), count) << "both started terminals were ended and removed";
  EXPECT_EQ(version(), before);

  // A layout of a newer format is not touched; the terminal goes again.
  Document newer = layout();
  newer.format = 3;
  // This write moves the version itself, so the refusal below is judged by its message and by the
  // count of terminals, not by the version.
  store(document_to_json(newer));
  auto refused = run(open_pane_beside(c, sleeper(), "w1:p1", Placement::Right, 0.5f, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "this session's layout was written by a newer Olva (format 3, this one reads 2). Update Olva on this device.");
  EXPECT_EQ(terminals().size(), count);
}

// Each writer needs one successful write, so it can lose to the other three at most three times,
// which is well within the eight attempts an update makes.
TEST_F(PlacementTest, ConcurrentWritersAllGetTheirPanesThroughRetries) {
  WexelClient& c = client();
  ASSERT_TRUE(run(open_new_space(c, std::nullopt, std::nullopt, false)));
  // Four clients split the same pane at once: each write that finds the version moved on reads
  // and splits again, so every pane lands, with ids of its own.
  std::vector<std::shared_ptr<WexelClient>> writers;
  for (int i = 0; i < 4; ++i) writers.push_back(another_client());
  auto all = [](std::vector<std::shared_ptr<WexelClient>> writers,
                std::vector<std::expected<SessionPane, WexelClientError>>& out) -> Task<bool> {
    co_await base::async::with_task_scope([&](base::async::TaskScope& scope) -> Task<void> {
      // The client and the slot go in as arguments because the lambda is a temporary that is gone
      // after this statement, while its coroutine runs on. Captures would dangle; the arguments
      // refer to objects that last until the join. Each task has a slot of its own, so they share
      // no result.
      for (std::size_t i = 0; i < writers.size(); ++i)
        scope.spawn([](WexelClient& w, std::expected<SessionPane, WexelClientError>& slot) -> Task<void> {
          slot = co_await open_pane_beside(w, sleeper(), "w1:p1", Placement::Below, 0.5f, true);
        }(*writers[i], out[i]));
      co_await scope.join();
    });
    co_return true;
  };
  // Filled with an error in advance, so a task that never wrote its slot fails the check below
  // instead of passing unnoticed.
  std::vector<std::expected<SessionPane, WexelClientError>> out(4, std::unexpected(WexelClientError::message("unset")));
  run(all(writers, out));
  std::set<std::string> ids;
  for (auto& r : out) {
    ASSERT_TRUE(r) << r.error().to_string();
    ids.insert(r->pane_id);
  }
  EXPECT_EQ(ids.size(), 4u);
  Document d = layout();
  // The first pane and the four new ones. They use the numbers 1 to 5, so the counter ends at 6:
  // an attempt that lost discards its document, and the ids minted in it are not used up.
  EXPECT_EQ(layout_panes(d).size(), 5u);
  for (auto& r : out) EXPECT_EQ(shown_terminal(d, r->pane_id), r->terminal);
  EXPECT_EQ(d.next.pane, 6u) << "ids are minted afresh on each attempt and the counter only grows";
}

TEST_F(PlacementTest, AWriteThatMeetsANewerVersionReadsAndChangesAgain) {
  WexelClient& c = client();
  ASSERT_TRUE(run(open_new_space(c, std::nullopt, std::nullopt, false)));
  // A rival writer on a runtime of its own, called from inside the change: the write that follows
  // finds the version moved on.
  base::async::Runtime elsewhere{1};
  auto rival = finish(elsewhere, WexelClient::connect(wexel_endpoint_path().value()));
  ASSERT_TRUE(rival) << rival.error().to_string();
  // Reads the current version and writes at it, and returns only when the write is in. The change
  // that called it holds a document read earlier, so its own write is then bound to meet a newer
  // version.
  auto rival_writes = [&](std::string label) {
    auto read = finish(elsewhere, read_layout_document(**rival));
    ASSERT_TRUE(read);
    read->document.spaces[0].label = std::move(label);
    ASSERT_TRUE(finish(elsewhere, set_wexel_doc(**rival, "olva", document_to_json(read->document), read->version)));
  };
  int runs = 0;
  // A change may run several times, each time on a freshly read document, so it must be
  // repeatable. Here the first run works on the layout without the rival's label and is thrown
  // away; the second sees the label and keeps it.
  auto once = [&](Document& d) -> std::expected<void, WexelClientError> {
    if (++runs == 1) rival_writes("rival");
    d.spaces[0].tabs[0].label = "mine";
    return {};
  };
  ASSERT_TRUE(run(update_versioned_document(c, once)));
  EXPECT_EQ(runs, 2) << "read and changed again after the conflict";
  Document d = layout();
  EXPECT_EQ(d.spaces[0].label, "rival") << "the rival's write stays";
  EXPECT_EQ(d.spaces[0].tabs[0].label, "mine");

  runs = 0;
  const std::uint64_t before = version();
  // A rival write on every run makes each attempt fail, which leads to the limit: eight runs,
  // eight rival writes, and a tab label still "mine" from the first half.
  auto always = [&](Document& d) -> std::expected<void, WexelClientError> {
    rival_writes("rival " + std::to_string(++runs));
    d.spaces[0].tabs[0].label = "never";
    return {};
  };
  auto contended = run(update_versioned_document(c, always));
  ASSERT_FALSE(contended);
  EXPECT_EQ(contended.error().to_string(),
            "the document `olva` was changed by somebody else on each of 8 attempts to write it, so nothing was written");
  EXPECT_EQ(runs, 8);
  EXPECT_EQ(version(), before + 8) << "only the rival's eight writes went in";
  EXPECT_EQ(layout().spaces[0].tabs[0].label, "mine");
  // The rival client runs on `elsewhere`, so it is released before that runtime shuts down, the
  // same order as in TearDown.
  rival->reset();
  elsewhere.shutdown();
}

TEST_F(PlacementTest, SplittingClosingAndMovingPanes) {
  WexelClient& c = client();
  fs::create_directories(dir_ / "work");
  ASSERT_TRUE(run(open_new_space(c, std::nullopt, dir_.string(), false)));
  auto shell = run(open_pane_beside(c, sleeper((dir_ / "work").string()), "w1:p1", Placement::Right, 0.5f, false));
  ASSERT_TRUE(shell) << shell.error().to_string();
  // The split below takes its folder from the terminal's record, which comes with the event
  // stream. Without this wait the folder could still be unknown, and the new chat would have none.
  await_record(shell->terminal, [](const Terminal& t) { return !t.cwd.empty(); });
  // Zoomed by hand so that the split has something to undo.
  ASSERT_TRUE(run(update_versioned_document(c, [](Document& d) -> std::expected<void, WexelClientError> {
    d.spaces[0].tabs[0].zoomed = true;
    return {};
  })));

  // The new chat goes below the shell, in the shell's folder, and takes the focus; the tab unzooms.
  auto chat = run(split_pane_with_chat(c, shell->pane_id, true));
  ASSERT_TRUE(chat) << chat.error().to_string();
  Document d = layout();
  const Tab& tab = d.spaces[0].tabs[0];
  EXPECT_FALSE(tab.zoomed);
  EXPECT_EQ(tab.focused, chat->pane_id);
  // The tree is now a split to the right whose second half is itself a split downwards: w1:p1
  // beside the shell, with the chat below the shell.
  const auto& inner = std::get<Split>(*std::get<Split>(tab.root).second);
  EXPECT_EQ(inner.direction, SplitDirection::down);
  EXPECT_EQ(std::get<LayoutPane>(*inner.first).id, shell->pane_id);
  EXPECT_EQ(std::get<shows::NewChat>(pane_in(d, chat->pane_id)->shows).folder, (dir_ / "work").string());
  auto unknown = run(split_pane_with_chat(c, "w4:p4", false));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "there is no pane w4:p4");

  // Moving the shell's pane to a folder ends its terminal; moving it again to the same folder writes nothing.
  ASSERT_TRUE(run(record_pane_folder(c, shell->pane_id, "/srv")));
  d = layout();
  EXPECT_EQ(std::get<shows::NewChat>(pane_in(d, shell->pane_id)->shows).folder, "/srv");
  EXPECT_FALSE(terminals().contains(shell->terminal));
  const std::uint64_t moved = version();
  ASSERT_TRUE(run(record_pane_folder(c, shell->pane_id, "/srv")));
  EXPECT_EQ(version(), moved);
  auto nowhere = run(record_pane_folder(c, "w8:p8", "/srv"));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().to_string(), "there is no pane w8:p8");

  // A pane's view is replaced only while it still shows the terminal named.
  auto other = run(open_pane_beside(c, sleeper(), "w1:p1", Placement::Above, 0.5f, true));
  ASSERT_TRUE(other) << other.error().to_string();
  const std::uint64_t placed = version();
  // Success here does not mean that the view was replaced: a pane showing something else is no
  // failure, so the version is what tells the two apart.
  ASSERT_TRUE(run(replace_pane_view(c, other->pane_id, "not-its-terminal", shows::NewChat{})));
  EXPECT_EQ(version(), placed) << "another terminal: nothing written";
  ASSERT_TRUE(run(replace_pane_view(c, other->pane_id, other->terminal, shows::NewChat{"/tmp"})));
  EXPECT_EQ(shown_terminal(layout(), other->pane_id), "(new chat)");

  // Closing a pane ends its terminal first; an unknown pane fails before anything is sent.
  auto last = run(open_pane_beside(c, sleeper(), "w1:p1", Placement::Left, 0.5f, true));
  ASSERT_TRUE(last) << last.error().to_string();
  // `close_pane` looks the pane up in the cached layout, so this also depends on the cache already
  // knowing the pane that the same client placed one call before.
  ASSERT_TRUE(run(close_pane(c, last->pane_id)));
  EXPECT_EQ(pane_in(layout(), last->pane_id), nullptr);
  EXPECT_FALSE(terminals().contains(last->terminal));
  const std::uint64_t closed = version();
  auto not_there = run(close_pane(c, "w6:p6"));
  ASSERT_FALSE(not_there);
  EXPECT_EQ(not_there.error().to_string(), "there is no pane w6:p6");
  EXPECT_EQ(version(), closed);
}

// The child: a console that starts two pane terminals, places only the second in the layout and
// is killed before it clears that one's unplaced label. It prints both addresses, then waits.
TEST(PlacementChild, StopsHalfway) {
  // The body below never returns, so without this check an ordinary run of all tests would hang
  // here.
  if (!std::getenv(kChildMode)) GTEST_SKIP() << "run by the reconciliation test";
  base::async::Runtime runtime{2};
  // The child inherits the parent test's environment and so reaches the server that is already
  // running there, with the space w1 in its layout.
  auto half = []() -> Task<std::string> {
    auto client = co_await start_local_session_server();
    if (!client) co_return "error: " + client.error().to_string();
    WexelClient& c = **client;
    auto never = co_await start_pane_terminal(c, sleeper());
    auto placed = co_await start_pane_terminal(c, sleeper());
    if (!never || !placed) co_return std::string("error: no terminal");
    // Only the layout is written. The label that `start_pane_terminal` put on the terminal stays,
    // which is exactly the state between the two steps of a placement.
    auto written = co_await update_versioned_document(c, [&](Document& d) -> std::expected<void, WexelClientError> {
      OLVA_TRY_MAP(add_pane_beside(d, "w1:p1", Placement::Right, 0.5f,
                                   PaneContent{std::nullopt, shows::Running{PaneProgram("shell"), placed->address}}, true),
                   WexelClientError::from_layout);
      return {};
    });
    if (!written) co_return "error: " + written.error().to_string();
    co_return never->address + " " + placed->address;
  };
  // The flush is essential: output to a pipe is buffered, and since the process goes on waiting,
  // the parent would otherwise see nothing until its time limit ran out.
  std::cout << kSaidMark << finish(runtime, half()) << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST_F(PlacementTest, ReconcilingAfterTheConsoleIsKilledMidPlacement) {
  WexelClient& c = client();
  ASSERT_TRUE(run(open_new_space(c, std::nullopt, std::nullopt, false)));
  // Beside the child's work: another program's terminal, a chat's terminal started ahead of its
  // pane, a pane whose terminal has finished and one whose terminal the server no longer has.
  const std::string foreign = run_terminal({"sleep", "600"});
  // Carries both labels, so it would count as unplaced and be ended with age if `kAheadLabel` did
  // not exempt it.
  const std::string ahead = run_terminal({"sleep", "600"}, {{kUnplacedLabel, "1"}, {kAheadLabel, "1"}});
  const std::string finished = run_terminal({"true"});
  for (int i = 0; i < 200 && terminals()[finished].state.is(word::TerminalState::live); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // Writes the panes straight into the layout, giving both kinds of dead pane: one whose terminal
  // the server still lists as finished, and one with an address the server does not know.
  ASSERT_TRUE(run(update_versioned_document(c, [&](Document& d) -> std::expected<void, WexelClientError> {
    OLVA_TRY_MAP(add_tab(d, "w1", std::nullopt, PaneContent{std::nullopt, shows::Running{PaneProgram("shell"), finished}}, true),
                 WexelClientError::from_layout);
    OLVA_TRY_MAP(add_tab(d, "w1", std::nullopt, PaneContent{std::nullopt, shows::Running{PaneProgram("shell"), "vanished"}}, true),
                 WexelClientError::from_layout);
    return {};
  })));

  auto half = [](fs::path self) -> Task<base::Result<std::string>> {
    auto child = base::async::Command(self.string())
                     .arg("--gtest_filter=PlacementChild.StopsHalfway")
                     .env(kChildMode, "1")
                     .set_stdin(base::async::Stdio::null)
                     .set_stdout(base::async::Stdio::pipe)
                     .set_stderr(base::async::Stdio::null)
                     .spawn();
    if (!child) co_return base::fail(child.error());
    // The child's test runner writes its own lines too; ours is the one that starts with the mark.
    auto line = co_await base::async::with_timeout(std::chrono::seconds(20), said_line(*child->stdout_pipe()));
    (void)child->kill();
    (void)co_await child->wait();
    // The time limit is looked at only after the child was killed and reaped, so a child that said
    // nothing does not stay behind either.
    if (!line) co_return base::fail(line.error());
    co_return std::move(*line);
  };
  // Resolved in this process, because the link names whichever process reads it. The child is thus
  // this same test binary, narrowed to one test by the filter.
  auto said = run(half(fs::read_symlink("/proc/self/exe")));
  ASSERT_TRUE(said) << said.error().to_string();
  ASSERT_FALSE(said->starts_with("error")) << *said;
  const std::string never = said->substr(0, said->find(' '));
  const std::string placed = said->substr(said->find(' ') + 1);
  // Checks the starting point: without both labels in place, the pass below would have nothing to
  // repair and the test would prove nothing.
  ASSERT_TRUE(terminals()[never].labels.contains(kUnplacedLabel));
  ASSERT_TRUE(terminals()[placed].labels.contains(kUnplacedLabel)) << "killed before the label was cleared";

  // Right after: the placed terminal loses its label, the never-placed one is too young to end;
  // the finished terminal's record goes, and both dead panes leave the layout.
  ASSERT_TRUE(run(settle_unplaced_terminals(c)));
  auto held = terminals();
  EXPECT_FALSE(held[placed].labels.contains(kUnplacedLabel));
  ASSERT_TRUE(held.contains(never));
  EXPECT_TRUE(held[never].labels.contains(kUnplacedLabel));
  EXPECT_FALSE(held.contains(finished));
  Document d = layout();
  EXPECT_EQ(find_pane_showing(d, finished), nullptr);
  EXPECT_EQ(find_pane_showing(d, "vanished"), nullptr);
  ASSERT_NE(find_pane_showing(d, placed), nullptr);

  // Ten minutes and a moment later the never-placed terminal is ended; the chat started ahead of
  // its pane and the other program's terminal stay. Nothing more needs writing.
  const std::uint64_t settled = version();
  // The creation time comes from the server's record, and the later time is passed in instead of
  // waited for. At created + 600000 the terminal is exactly at the limit and stays; one
  // millisecond more and it is ended.
  const std::uint64_t created = held[never].created_ms;
  ASSERT_TRUE(run(settle_unplaced_terminals(c, created + kUnplacedStaleMs)));
  EXPECT_TRUE(terminals().contains(never)) << "exactly ten minutes is not stale";
  ASSERT_TRUE(run(settle_unplaced_terminals(c, created + kUnplacedStaleMs + 1)));
  held = terminals();
  EXPECT_FALSE(held.contains(never));
  // `ahead` and `foreign` were started before the child's terminals, so they are past the limit as
  // well. Their labels save them, not their age.
  EXPECT_TRUE(held.contains(ahead));
  EXPECT_TRUE(held.contains(foreign));
  EXPECT_TRUE(held.contains(placed));
  // Ending a terminal that no pane shows needs no change of the layout, so both later passes leave
  // the version alone.
  EXPECT_EQ(version(), settled);
}

TEST_F(PlacementTest, AProcessFindsThePaneOfItsTerminalEvenWhileThePaneIsComing) {
  WexelClient& c = client();
  ASSERT_TRUE(run(open_new_space(c, std::nullopt, std::nullopt, false)));
  auto shown = run(open_pane_beside(c, sleeper(), "w1:p1", Placement::Right, 0.5f, true));
  ASSERT_TRUE(shown) << shown.error().to_string();
  EXPECT_EQ(run(find_own_pane_id(PaneIdentityEnv{shown->terminal, false, "ignored"})), shown->pane_id)
      << "inside a terminal the pane id given is not consulted";
  // Without a terminal the given id comes back as it is, not looked up in the layout: no pane is
  // called "abc".
  EXPECT_EQ(run(find_own_pane_id(PaneIdentityEnv{std::nullopt, false, "abc"})), "abc");

  // A terminal whose pane is not there yet: none at once, unless the pane is said to be coming.
  const std::string waiting = run_terminal({"sleep", "600"});
  EXPECT_EQ(run(find_own_pane_id(PaneIdentityEnv{waiting, false, std::nullopt})), std::nullopt);
  // The pane comes from another client: only the layout's change event tells this one.
  auto coming = [](WexelClient& c, std::string terminal) -> Task<std::optional<std::string>> {
    std::optional<std::string> found;
    co_await base::async::with_task_scope([&](base::async::TaskScope& scope) -> Task<void> {
      // The delay lets the search below start while the layout has no such pane, so it has to wait
      // for the change and cannot find the pane at its first look.
      scope.spawn([](WexelClient& c, std::string terminal) -> Task<void> {
        co_await base::async::sleep(std::chrono::milliseconds(200));
        (void)co_await update_versioned_document(c, [&](Document& d) -> std::expected<void, WexelClientError> {
          OLVA_TRY_MAP(add_tab(d, "w1", std::nullopt, PaneContent{std::nullopt, shows::Running{PaneProgram("chat"), terminal}}, true),
                       WexelClientError::from_layout);
          return {};
        });
      }(c, terminal));
      found = co_await find_own_pane_id(PaneIdentityEnv{terminal, true, std::nullopt});
      // The writer's task must be finished before the scope ends, even though the pane was found
      // already, because its update may still be waiting for the server's answer.
      co_await scope.join();
    });
    co_return found;
  };
  auto writer = another_client();
  auto found = run(coming(*writer, waiting));
  ASSERT_TRUE(found);
  EXPECT_EQ(find_pane_showing(layout(), waiting)->id, *found);
  EXPECT_EQ(find_pane_showing(c.cached_layout_document(), waiting)->id, *found) << "the cache followed the event";
}

// With a creation at 1000, the limit falls at 601000: an age of exactly 600000 ms is not stale,
// and at 601001 it is. The function takes the time as an argument, so no server is needed.
TEST(UnplacedTerminals, StaleMeansOlderThanTenMinutesAndNotStartedAhead) {
  Terminal t;
  t.created_ms = 1000;
  t.labels = {{kUnplacedLabel, "1"}};
  EXPECT_FALSE(is_stale_unplaced(t, 1000 + kUnplacedStaleMs));
  EXPECT_TRUE(is_stale_unplaced(t, 1001 + kUnplacedStaleMs));
  // The times are unsigned, so a plain 10 - 1000 would wrap to a huge age. A clock behind the
  // creation time must not get a new terminal ended.
  EXPECT_FALSE(is_stale_unplaced(t, 10)) << "a creation after now counts as new";
  t.labels[kAheadLabel] = "";
  // 1u << 30 is 1073741824 ms, about twelve days and far past the limit, so here and below the
  // labels alone decide the answer.
  EXPECT_FALSE(is_stale_unplaced(t, 1u << 30));
  t.labels = {};
  EXPECT_FALSE(is_stale_unplaced(t, 1u << 30));
}

}  // namespace
}  // namespace olva::wexel
