// Against real peers: a `wexel-core` terminal-session server started for each test, and small
// pane servers on real endpoints that answer as the test needs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/testing/folders.h"
#include "base/testing/temp.h"
#include "base/version.h"
#include "core/pane/channel/ipc.h"
#include "core/pane/channel/link.h"
#include "core/pane/protocol/request_lines.h"
#include "core/pane/protocol/response_lines.h"
#include "core/pane/upgrade/note_link.h"
#include "core/pane/upgrade/pane_reach.h"
#include "core/pane/upgrade/pane_upgrade.h"
#include "core/pane/upgrade/repoint_folder.h"
#include "core/conversation/chosen_folder.h"
#include "wexel/terminal_session.h"
#include "core/pane/upgrade/switch_pane.h"

namespace olva::core::pane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace proto = protocol;
using base::async::Task;
using base::json::Object;
using base::json::Value;
using wexel::Document;
using wexel::LayoutPane;
using wexel::Split;
using wexel::SplitDirection;
using wexel::WexelClient;
namespace shows = wexel::shows;

/// A pane server on a real endpoint whose answers the test decides.
struct FakePane {
  struct Reply {
    std::optional<proto::Response> answer;  // none: close the connection unanswered
    bool leave = false;                     // stop serving once answered
  };
  // Called on the runtime's threads by `serve_fake_connection`, so what it captures by reference
  // must live as long as requests can come in.
  std::function<Reply(const proto::Request&)> answer;
  proto::PaneGreeting greeting = proto::server_greeting(std::nullopt);
  std::chrono::milliseconds delay{0};
  fs::path endpoint;
  // Guards `seen`, which serving tasks append to while the test's thread may be reading it. The
  // other fields have no lock, so a test sets them before a client connects.
  std::mutex mutex;
  std::vector<std::string> seen;  // request lines, in order

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// Serves one connection a line at a time until the peer closes, a line does not parse, or the
// reply asks for an end. The shared pointer keeps the pane alive even when the test has dropped
// its own copy.
Task<void> serve_fake_connection(std::shared_ptr<FakePane> pane, IpcStream stream) {
  LinkConnection connection(std::move(stream));
  for (;;) {
    auto line = co_await read_pane_line(connection);
    if (!line || !*line) co_return;
    auto request = proto::parse_request_line(**line);
    if (!request) co_return;
    {
      // Recording comes before the delay and the answer, so a request that is cut off unanswered
      // still shows up in `requests()`. The inner block releases the mutex before the next
      // `co_await`, so it is not held across a suspension.
      std::lock_guard lock(pane->mutex);
      pane->seen.push_back(**line);
    }
    if (pane->delay.count()) co_await base::async::sleep(pane->delay);
    auto reply = pane->answer(*request);
    if (!reply.answer) co_return;
    std::string out = proto::write_connection_line(*reply.answer, pane->greeting);
    boost::system::error_code ec;
    co_await asio::async_write(connection.stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    // Removing the endpoint makes the pane look gone to whoever connects next by path, although
    // the accept loop still holds its socket. It also frees the path for a successor, which the
    // browser restart test needs.
    if (reply.leave) {
      std::error_code ignored;
      fs::remove(pane->endpoint, ignored);
      co_return;
    }
  }
}

Task<void> serve_fake(std::shared_ptr<FakePane> pane, std::shared_ptr<std::promise<void>> listening) {
  auto ex = co_await asio::this_coro::executor;
  auto folder = ensure_endpoint_folder(pane->endpoint.parent_path());
  auto listener = listen_ipc_endpoint(pane->endpoint, ex);
  // Set even when listening failed, because `serve` blocks on it without a time limit. A failure
  // then shows up later as a pane that cannot be reached.
  listening->set_value();
  if (!folder || !listener) co_return;
  // Connections run as tasks of this scope, so one that waits out its delay does not hold up the
  // next accept.
  co_await base::async::with_task_scope([&](base::async::TaskScope& connections) -> Task<void> {
    for (;;) {
      auto stream = co_await listener->accept();
      if (!stream) co_return;
      connections.spawn(serve_fake_connection(pane, std::move(*stream)));
    }
  });
}

// Copies what `from` reads to `to` until either side ends.
Task<void> pump(IpcStream& from, IpcStream& to) {
  std::array<char, 4096> buffer;
  for (;;) {
    boost::system::error_code ec;
    auto n = co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// Takes one connection, says so, and relays it both ways to `upstream`.
Task<void> relay_one(IpcListener listener, fs::path upstream, std::shared_ptr<std::promise<void>> came) {
  auto in = co_await listener.accept();
  if (!in) co_return;
  // Told before the upstream is connected: the waiting test needs to know that the link has turned
  // to the session, not that it got an answer there.
  came->set_value();
  auto out = co_await connect_ipc_endpoint(upstream);
  if (!out) co_return;
  using namespace boost::asio::experimental::awaitable_operators;
  // `||` ends with the first pump to finish and cancels the other, so a hang-up on one side closes
  // both streams when this coroutine returns.
  co_await (pump(*in, *out) || pump(*out, *in));
}

// The defaults describe a chat that may be upgraded once its version is older than this build. A
// `via`, or `can_upgrade` set to false, turns it into one that the sweep passes over.
proto::Summary summary(std::string version, bool can_upgrade = true, std::optional<std::string> via = {}) {
  proto::Summary s;
  s.id = "chat";
  s.version = std::move(version);
  s.can_upgrade = can_upgrade;
  s.via = std::move(via);
  return s;
}

LayoutPane running(std::string id, std::string program, std::string terminal, std::optional<std::string> label = {}) {
  return LayoutPane{std::move(id), std::move(label), shows::Running{std::move(program), std::move(terminal)}};
}

// Wraps `root` in the smallest layout the tests need. `active_tab` and `focused_space` refer by id
// to the tab and space made here, and the tests pass as `focused` the id of a pane inside `root`.
Document one_tab(wexel::Node root, std::string focused) {
  Document d;
  wexel::Space w1;
  w1.id = "w1";
  wexel::Tab tab;
  tab.id = "w1:t1";
  tab.root = std::move(root);
  tab.focused = std::move(focused);
  w1.tabs.push_back(std::move(tab));
  w1.active_tab = "w1:t1";
  d.spaces.push_back(std::move(w1));
  d.focused_space = "w1";
  return d;
}

// Gives each test its own folder, with the session socket and the pane endpoints inside it, so
// that tests do not meet each other's servers. The session server is started by `client()` and not
// by the set-up, so tests that only need pane servers run without one. Coroutines run on
// `runtime_`, and `run` blocks the test's thread until one is done.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The build holds wexel-core in bin/.
    const fs::path build = base::testing::build_folder();
    ASSERT_TRUE(fs::exists(build / "bin" / "wexel-core")) << build;
    fs::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    // These must be in place before a test asks for `wexel_endpoint_path()` or
    // `pane_endpoint_path()`, which take their locations from the environment.
    wexel_binary_.emplace("OLVA_WEXEL_BINARY", (build / "bin" / "wexel-core").string());
    wx_socket_.emplace("WX_SOCKET", (dir_ / "run" / "wx.sock").string());
    runtime_dir_.emplace("XDG_RUNTIME_DIR", (dir_ / "run").string());
    panes_.emplace("OLVA_PANES", (dir_ / "panes").string());
    session_.emplace("OLVA_WEXEL_SESSION", "s");
    // The upgrade tests put a runtime script of their own over this setting.
    local_runtime_.emplace("OLVA_LOCAL_RUNTIME", std::nullopt);
  }

  // Stops the server while the environment still points at this test's socket, and before the
  // runtime that carries the call shuts down. It opens its own connection, since a test may have
  // closed the first one. Failures are ignored, and the limit of 10 seconds keeps a stuck server
  // from hanging the run.
  void TearDown() override {
    if (started_) {
      auto stop = []() -> Task<void> {
        auto client = co_await WexelClient::connect(wexel::wexel_endpoint_path().value());
        if (client) (void)co_await (*client)->call("server.stop", Object{});
      };
      runtime_.block_on(base::async::with_timeout(std::chrono::seconds(10), stop()));
    }
    runtime_.shutdown();
  }

  template <class T>
  T run(Task<T> task) {
    // The outcome is kept apart from the time limit: with_timeout would take a Result task's own
    // failure for its result.
    std::optional<T> out;
    // The lambda captures nothing: its arguments are kept in the coroutine's frame, so it does not
    // matter that the lambda object itself is short-lived. `o` refers to `out`, which stays in
    // place because `block_on` returns before this function does.
    auto whole = [](Task<T> t, std::optional<T>& o) -> Task<void> { o.emplace(co_await std::move(t)); };
    auto r = runtime_.block_on(base::async::with_timeout(std::chrono::seconds(30), whole(std::move(task), out)));
    // Throwing ends the test at once, from whatever depth of helper it was called. Past this line
    // `out` holds a value, because the wrapper finished.
    if (!r) throw std::runtime_error("the test's task did not finish in time");
    return std::move(*out);
  }

  std::shared_ptr<WexelClient> client() {
    auto c = run(wexel::start_local_session_server());
    if (!c) throw std::runtime_error(c.error().to_string());
    // Set after the start succeeded, so `TearDown` does not try to stop a server that never came
    // up.
    started_ = true;
    return *c;
  }

  // Starts the terminal the way a pane does, so it carries the unplaced label and `olva_program`
  // with the value `chat`. The label and set-aside tests build on that. The result is the
  // terminal's address, by which layouts and listings name it.
  std::string start(WexelClient& c, std::vector<std::string> command, std::optional<std::string> folder = {}) {
    auto t = run(start_pane_terminal(c, wexel::TerminalSpec{std::move(command), {}, std::move(folder), {}, "chat"}));
    if (!t) throw std::runtime_error(t.error().to_string());
    return t->address;
  }

  // Reads the document's current version first and passes it with the write, so a test may store
  // several layouts in a row. An `ASSERT` that fails in here returns from this helper, not from
  // the test that called it.
  void store(WexelClient& c, const Document& d) {
    auto read = run(c.call("doc.get", Object{{"name", Value("olva")}}));
    std::uint64_t version = 0;
    ASSERT_TRUE(read && read->find("version")->get_u64(version));
    ASSERT_TRUE(run(set_wexel_doc(c, "olva", write_layout_document(d), version)));
  }

  Document layout(WexelClient& c) {
    auto read = run(read_layout_document(c));
    if (!read) throw std::runtime_error(read.error().to_string());
    return read->document;
  }

  // Every terminal the server still holds, by address.
  std::map<std::string, Value> terminals(WexelClient& c) {
    // With `all` set the list also holds terminals whose program has finished, so tests tell those
    // apart by `state`. A failed call gives an empty map.
    auto listed = run(c.call("terminal.list", Object{{"all", Value(true)}}));
    std::map<std::string, Value> out;
    if (!listed) return out;
    for (const Value& t : listed->find("terminals")->as_array()) out[*t.find("address")->get_string()] = t;
    return out;
  }

  std::shared_ptr<FakePane> serve(std::string pane_id, std::function<FakePane::Reply(const proto::Request&)> answer) {
    auto pane = std::make_shared<FakePane>();
    pane->answer = std::move(answer);
    // The path comes from the pane's id, so the code under test finds this server by that id
    // alone, whether or not a layout names the pane.
    pane->endpoint = pane_endpoint_path(pane_id);
    return serve(pane);
  }
  // For a pane the test has filled in itself, for instance with a delay or another greeting. It
  // may also be called from a second thread while `run` blocks the test's own.
  std::shared_ptr<FakePane> serve(std::shared_ptr<FakePane> pane) {
    auto listening = std::make_shared<std::promise<void>>();
    auto ready = listening->get_future();
    runtime_.spawn(serve_fake(pane, listening));
    // Without this wait a client that connects right away could come before the socket exists and
    // take the pane for one that is not running.
    ready.wait();
    return pane;
  }

  /// Relays one connection made at `path` to the session server at `upstream`; ready once that
  /// connection came.
  std::future<void> relay_session(fs::path path, fs::path upstream) {
    // Listening begins here and not in the task, so `path` can be connected to as soon as this
    // returns.
    auto listener = listen_ipc_endpoint(path, runtime_.executor());
    if (!listener) throw std::runtime_error(listener.error().to_string());
    auto came = std::make_shared<std::promise<void>>();
    auto reached = came->get_future();
    runtime_.spawn(relay_one(std::move(*listener), std::move(upstream), came));
    return reached;
  }

  // The order of these fields matters. `dir_` is read from `temp_`, and destruction runs
  // backwards: the runtime goes first, then the environment is put back, and the folder goes last,
  // once nothing uses it.
  base::testing::TempDir temp_{"pane-upgrade"};
  fs::path dir_ = temp_.path();
  std::optional<base::testing::ScopedEnv> wexel_binary_, wx_socket_, runtime_dir_, panes_, session_, local_runtime_;
  bool started_ = false;
  base::async::Runtime runtime_{2};
};

// The pointer leads into `d`, so the document must outlive it; null means the layout has no such
// pane.
const LayoutPane* find(const Document& d, std::string_view id) {
  for (const LayoutPane* p : layout_panes(d))
    if (p->id == id) return p;
  return nullptr;
}

// Covers both ways a switch can go: `w1:p1` has a server that must be told to quit and is given a
// folder, while `w1:p2` has neither server nor folder.
TEST_F(SessionTest, SwitchKeepsThePaneAndReplacesItsTerminal) {
  auto c = client();
  fs::create_directories(dir_ / "old");
  std::string old_term = start(*c, {"sleep", "30"}, dir_.string());
  std::string other = start(*c, {"sleep", "30"}, (dir_ / "old").string());
  store(*c, one_tab(Split(SplitDirection::right, 0.5f, running("w1:p1", "chat", old_term, "mine"),
                          running("w1:p2", "chat", other)),
                    "w1:p1"));
  // p1's server takes the quit and goes; p2 has no server at all.
  auto pane = serve("w1:p1", [](const proto::Request& r) {
    // The second field is true for a quit alone, so this server removes its endpoint after that
    // answer. A describe gets `Ok` and leaves it serving.
    return FakePane::Reply{proto::response::Ok{}, std::holds_alternative<proto::request::Quit>(r)};
  });

  auto switched = run(switch_pane("w1:p1", std::nullopt, {"sleep", "31"}, protocol::PaneKind::chat, dir_.string()));
  ASSERT_TRUE(switched) << switched.error().to_string();
  // The quit comes first; a slow server may still see the describe that polls for its end.
  auto seen = pane->requests();
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0], R"({"type":"quit","reason":"switching what this pane shows","replaced":true})");
  // How many describes come is a matter of timing, so their number is left open while their
  // content is not.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], R"({"type":"describe"})") << i;

  Document after = layout(*c);
  const LayoutPane* p1 = find(after, "w1:p1");
  ASSERT_NE(p1, nullptr);
  EXPECT_EQ(p1->label, "mine");
  const auto& now = std::get<shows::Running>(p1->shows);
  EXPECT_EQ(now.program, "chat");
  EXPECT_NE(now.terminal, old_term);
  // Index 0 is the pane alternative of a node, so the first half still holds a pane and was not
  // wrapped in a further split.
  EXPECT_EQ(std::get<Split>(after.spaces[0].tabs[0].root).first->index(), 0u) << "still the first half of its split";
  EXPECT_EQ(std::get<shows::Running>(find(after, "w1:p2")->shows).terminal, other) << "the other chat stays";

  auto held = terminals(*c);
  EXPECT_FALSE(held.contains(old_term)) << "the old terminal is ended";
  ASSERT_TRUE(held.contains(now.terminal));
  EXPECT_EQ(*held[now.terminal].find("state")->get_string(), "live");
  // A fresh terminal starts with the unplaced label, as the event stream test shows. It must be
  // gone once the layout names the terminal.
  EXPECT_EQ(held[now.terminal].find("labels")->find(wexel::kUnplacedLabel), nullptr);
  EXPECT_EQ(*held[now.terminal].find("cwd")->get_string(), dir_.string());

  // Without a folder, and with nothing serving the pane: no wait, and the folder its program runs in.
  auto again = run(switch_pane("w1:p2", std::nullopt, {"sleep", "32"}, protocol::PaneKind::terminal, std::nullopt));
  ASSERT_TRUE(again) << again.error().to_string();
  Document last = layout(*c);
  const auto& p2 = std::get<shows::Running>(find(last, "w1:p2")->shows);
  // `PaneKind::terminal` is written to the layout under the program word `shell`.
  EXPECT_EQ(p2.program, "shell");
  // No folder was passed, so this one can come only from the terminal being replaced, `other`,
  // which was started in `old`.
  EXPECT_EQ(*terminals(*c)[p2.terminal].find("cwd")->get_string(), (dir_ / "old").string());
}

TEST_F(SessionTest, RepointingRecordsTheFolderThePaneConfirmsAndEndsItsTerminal) {
  auto c = client();
  fs::create_directories(dir_ / "here");
  std::string t1 = start(*c, {"sleep", "30"});
  std::string t2 = start(*c, {"sleep", "30"});
  store(*c, one_tab(Split(SplitDirection::right, 0.5f, running("w1:p1", "chat", t1), running("w1:p2", "shell", t2)),
                    "w1:p1"));
  // Comparing this number before and after a call shows whether the layout was written at all,
  // even with the same content. A failed read gives 0.
  auto version = [&] {
    auto read = run(read_layout_document(*c));
    return read ? read->version : 0;
  };
  // Copies the folder out while `d` is alive. A pane that shows something else, or a new chat
  // without a folder, gives the marker text, so a comparison fails readably.
  auto folder_of = [&](std::string_view id) -> std::string {
    Document d = layout(*c);
    const auto* shown = std::get_if<shows::NewChat>(&find(d, id)->shows);
    return shown && shown->folder ? *shown->folder : "(no new chat)";
  };

  // A server in the pane confirms in its own form of the folder; that form is recorded.
  std::optional<proto::Response> repointed = proto::response::Folder{"/confirmed/form"};
  // Captures `repointed` by reference, so the refusals below can change the answer without
  // starting another server. `run` blocks until the request is over, so the test does not write it
  // while it is being read.
  auto pane = serve("w1:p1", [&repointed](const proto::Request& r) {
    // The plain `Ok` goes to the describe that comes first. It is enough for the pane to count as
    // reached, which sends the move on to its repoint request.
    if (std::holds_alternative<proto::request::Repoint>(r)) return FakePane::Reply{repointed};
    return FakePane::Reply{proto::response::Ok{}};
  });
  auto moved = run(repoint_pane_folder(std::nullopt, "w1:p1", "/asked"));
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(*moved, "/confirmed/form");
  EXPECT_EQ(folder_of("w1:p1"), "/confirmed/form");
  EXPECT_FALSE(terminals(*c).contains(t1)) << "the terminal it showed is ended";
  // The server was sent the folder as asked, and the form it gave back went into the layout.
  EXPECT_EQ(pane->requests().back(), R"({"type":"repoint","folder":"/asked"})");

  // What the server says instead of confirming fails the move, and the layout is not touched.
  const std::uint64_t confirmed = version();
  struct Refusal {
    std::optional<proto::Response> answer;
    std::string text;
  };
  const Refusal refusals[] = {
      {proto::response::Ok{}, "The pane did not confirm its new folder"},
      {proto::response::Error{"not while a turn runs"}, "not while a turn runs"},
      {proto::response::Dropped{"reattach"}, "reattach"},
  };
  // `Ok` runs through to the fallback text of `tell_pane`, while `Error` and `Dropped` hand on
  // their own message. The failure comes before the layout is opened for writing, so the version
  // must be the same after all three.
  for (const auto& refusal : refusals) {
    repointed = refusal.answer;
    auto refused = run(repoint_pane_folder(std::nullopt, "w1:p1", "/elsewhere"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), refusal.text);
  }
  EXPECT_EQ(version(), confirmed);

  // Without a server the folder must exist on this computer; the same folder again writes nothing.
  auto missing = run(repoint_pane_folder(std::nullopt, "w1:p2", (dir_ / "nowhere").string()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), conversation::check_chosen_folder((dir_ / "nowhere").string()).error().message)
      << "the folder check's own words";
  // The folder check fails before the layout is changed, so the old terminal must have survived.
  EXPECT_TRUE(terminals(*c).contains(t2));
  ASSERT_TRUE(run(repoint_pane_folder(std::nullopt, "w1:p2", (dir_ / "here").string())));
  EXPECT_EQ(folder_of("w1:p2"), (dir_ / "here").string());
  EXPECT_FALSE(terminals(*c).contains(t2));
  const std::uint64_t recorded = version();
  ASSERT_TRUE(run(repoint_pane_folder(std::nullopt, "w1:p2", (dir_ / "here").string())));
  // The pane is already a new chat in that folder, so the second call succeeds without raising the
  // version.
  EXPECT_EQ(version(), recorded);
  // The folder exists and no server runs for `w1:p9`, so the move passes both earlier steps and
  // fails where the layout is to be changed.
  auto unknown = run(repoint_pane_folder(std::nullopt, "w1:p9", dir_.string()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "there is no pane w1:p9");
}

TEST_F(SessionTest, SwitchFailuresLeaveNoHalfSwitchedPane) {
  auto c = client();
  std::string t1 = start(*c, {"sleep", "30"});
  Document base_layout = one_tab(running("w1:p1", "chat", t1), "w1:p1");
  // `format` is the format number stored with the layout. 2 is the one this build reads, so 3
  // stands for a layout written by a newer one.
  struct Case {
    const char* what;
    std::string pane;
    protocol::PaneKind kind;
    std::uint32_t format;
    std::string error;
  };
  const Case cases[] = {
      {"a new chat runs nothing", "w1:p1", protocol::PaneKind::new_chat, 2, "A new chat pane runs nothing"},
      {"a pane the layout lacks", "w9:p9", protocol::PaneKind::chat, 2, "there is no pane w9:p9"},
      {"a layout of a newer format", "w1:p1", protocol::PaneKind::chat, 3,
       "this session's layout was written by a newer Olva (format 3, this one reads 2). Update Olva on this device."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case starts from a fresh copy, because they share `t1` and the format of one must not
    // leak into the next.
    Document d = base_layout;
    d.format = k.format;
    store(*c, d);
    auto before = terminals(*c);
    auto r = run(switch_pane(k.pane, std::nullopt, {"sleep", "33"}, k.kind, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), k.error);
    // No new terminal is left behind, and the old one still runs.
    auto after = terminals(*c);
    // A switch may have started a terminal before it failed. One that is new since `before` may
    // still be listed, provided its program has finished.
    for (const auto& [address, record] : after)
      EXPECT_TRUE(before.contains(address) || *record.find("state")->get_string() == "finished") << address;
    ASSERT_TRUE(after.contains(t1) && after[t1].find("state")) << "the old terminal is gone";
    EXPECT_EQ(*after[t1].find("state")->get_string(), "live");
  }

  // A failure after the start closes the pane: here the layout names the new terminal in
  // another pane before the change, so the change is refused.
  // Terminals are numbered in order: the one after a throwaway terminal is the switch's.
  std::string throwaway = start(*c, {"true"});
  // If the throwaway terminal is `t7`, `substr(1)` gives `7` and the next address is `t8`. This
  // holds while nothing else starts a terminal between here and the switch.
  std::string next = "t" + std::to_string(std::stoi(throwaway.substr(1)) + 1);
  Document d = base_layout;
  // The layout already gives `w1:p2` the address that the switch is about to receive. The new
  // terminal therefore starts, and placing it in `w1:p1` is what fails.
  d.spaces[0].tabs[0].root = Split(SplitDirection::down, 0.5f, running("w1:p1", "chat", t1), running("w1:p2", "chat", next));
  store(*c, d);
  auto r = run(switch_pane("w1:p1", std::nullopt, {"sleep", "34"}, protocol::PaneKind::chat, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "terminal " + next + " is already shown in pane w1:p2");
  Document after = layout(*c);
  // Unlike the cases above, this failure does not leave the old pane running. The pane is taken
  // out of the layout and `t1` ends with it.
  EXPECT_EQ(find(after, "w1:p1"), nullptr) << "the pane is closed";
  EXPECT_FALSE(terminals(*c).contains(t1)) << "with its terminal";
}

TEST_F(SessionTest, AnOlderLayoutIsSetAsideEndingOnlyWhatItNamesOrWeLabelled) {
  auto c = client();
  // Run by a direct call, so it carries none of the labels that `start` gives. Being named in the
  // old layout is the one reason to end it.
  std::string named = run(c->call("terminal.run", Object{{"argv", Value(base::json::Array{Value("sleep"), Value("30")})}}))
                          ->find("address")
                          ->as_string();
  // The opposite case: labelled by `start`, but not mentioned in the old layout.
  std::string ours = start(*c, {"sleep", "31"});
  // Neither named nor labelled by us. Its `app` label belongs to another program, so it has to
  // survive.
  std::string foreign =
      run(c->call("terminal.run", Object{{"argv", Value(base::json::Array{Value("sleep"), Value("32")})},
                                         {"labels", Value(Object{{"app", Value("editor")}})}}))
          ->find("address")
          ->as_string();
  // An older layout names `named` in a shape of its own.
  auto read = run(c->call("doc.get", Object{{"name", Value("olva")}}));
  std::uint64_t version = 0;
  ASSERT_TRUE(read && read->find("version")->get_u64(version));
  Value old = *base::json::parse(R"({"format":1,"panes":[{"id":"p1","terminal":")" + named + R"("}]})");
  ASSERT_TRUE(run(set_wexel_doc(*c, "olva", old, version)));

  // The old layout is set aside when a client opens: the kept one is closed, so the next is new.
  c->close();
  auto again = run(wexel::start_local_session_server());
  ASSERT_TRUE(again) << again.error().to_string();
  ASSERT_NE(again->get(), c.get());
  // The first client is closed, so the helpers below must go through the new one.
  c = *again;
  auto left = terminals(*c);
  // An ended terminal may be missing from the list or still be in it as finished, and both count
  // as not live.
  auto live = [&](const std::string& t) {
    auto it = left.find(t);
    return it != left.end() && *it->second.find("state")->get_string() == "live";
  };
  EXPECT_FALSE(live(named));
  EXPECT_FALSE(live(ours));
  EXPECT_TRUE(live(foreign)) << "a terminal of another program is left running";
  Document now = layout(*c);
  EXPECT_EQ(base::json::write(write_layout_document(now)), base::json::write(write_layout_document(wexel::initial_layout_document())));

  // A stored format 3 is not set aside: its load refuses it.
  read = run(c->call("doc.get", Object{{"name", Value("olva")}}));
  // The version has to be read again, because setting the old layout aside wrote the document
  // since the last read.
  ASSERT_TRUE(read && read->find("version")->get_u64(version));
  ASSERT_TRUE(run(set_wexel_doc(*c, "olva", *base::json::parse(R"({"format":3})"), version)));
  ASSERT_TRUE(run(wexel::start_local_session_server()));
  // Read with a direct call, as `layout()` goes through the load that refuses format 3. The stored
  // text must come back unchanged.
  EXPECT_EQ(base::json::write(*run(c->call("doc.get", Object{{"name", Value("olva")}}))->find("value")), R"({"format":3})");
}

TEST_F(SessionTest, TheClientFollowsItsTerminalsByAddressFromTheEventStream) {
  auto c = client();
  // The short sleep leaves time to look at the record and clear its label while the program runs.
  // The exit status 3 is checked at the end, and a plain success could not be mistaken for it.
  std::string t = start(*c, {"sh", "-c", "sleep 0.3; exit 3"});
  auto first = c->terminal_record(t);
  ASSERT_TRUE(first) << "the started terminal is known from its created event or the snapshot";
  EXPECT_TRUE(first->labels.contains(wexel::kUnplacedLabel));
  // Takes the client and the address by value, so the coroutine's frame owns them. It returns an
  // `int` because `run` keeps the result in an `std::optional`, which cannot hold `void`.
  auto placed = [](std::shared_ptr<WexelClient> c, std::string t) -> Task<int> {
    co_await mark_terminal_placed(*c, std::move(t));
    co_return 0;
  };
  run(placed(c, t));
  // Records change when events arrive, not when a call returns, so this asks again up to 100
  // times, 50 ms apart, and gives up after about 5 seconds.
  auto settled = [&](auto done) {
    for (int i = 0; i < 100; ++i) {
      if (auto r = c->terminal_record(t); r && done(*r)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  EXPECT_TRUE(settled([](const wexel::Terminal& r) { return !r.labels.contains(wexel::kUnplacedLabel); }))
      << "a label set to null leaves the record";
  EXPECT_TRUE(settled([](const wexel::Terminal& r) { return r.state.is(wexel::word::TerminalState::finished); }));
  EXPECT_EQ(c->terminal_record(t)->exit_code, 3);

  // Labels go sorted, a repeated name with its last value; no value clears one.
  auto label = [](std::shared_ptr<WexelClient> c, std::string t,
                  std::vector<wexel::LabelChange> l) -> Task<std::expected<void, wexel::WexelClientError>> {
    co_return co_await label_wexel_terminal(*c, std::move(t), std::move(l));
  };
  // Of the two `olva_seen` entries the later one holds, so this sets `app` to `x` and `olva_seen`
  // to `2`. The next call clears `app`, which leaves `olva_seen` beside the `olva_program` label
  // from the start.
  ASSERT_TRUE(run(label(c, t, {{"olva_seen", "1"}, {"app", "x"}, {"olva_seen", "2"}})));
  ASSERT_TRUE(run(label(c, t, {{"app", std::nullopt}})));
  auto held = terminals(*c);
  ASSERT_TRUE(held.contains(t));
  const Value labels = *held[t].find("labels");
  EXPECT_EQ(base::json::write(labels), R"({"olva_program":"chat","olva_seen":"2"})");
}

TEST_F(SessionTest, NoteLinkReachesAPaneThatAnswersOrAppearsLate) {
  auto c = client();
  std::string t1 = start(*c, {"sleep", "30"});
  std::string t2 = start(*c, {"sleep", "30"});
  store(*c, one_tab(Split(SplitDirection::right, 0.5f, running("w1:p1", "chat", t1), running("w1:p2", "chat", t2)),
                    "w1:p1"));
  auto ok = [](const proto::Request&) { return FakePane::Reply{proto::response::Ok{}}; };
  // Marks the caller's wording, so the last check can tell that the failure text went through this
  // function.
  auto describe = [](std::string text) { return "not reached: " + text; };

  auto now = serve("w1:p1", ok);
  auto delivered = run(link_note_to_pane(proto::request::Run{"ls", std::nullopt}, "w1:p1", std::nullopt, describe));
  EXPECT_TRUE(std::holds_alternative<NoteLinkOutcome::Delivered>(delivered.what));
  // The run request is the first and only line, so no describe is sent ahead of it.
  EXPECT_EQ(now->requests(), (std::vector<std::string>{R"({"type":"run","command":"ls","language":null})"}));

  // The second pane's server starts listening only after the link began to wait: the link opens
  // its own connection to the session (here through a relay that tells) once its first try found
  // nothing listening.
  auto late = std::make_shared<FakePane>();
  late->answer = ok;
  // The path is set but nothing listens there yet; the second thread starts the server.
  late->endpoint = pane_endpoint_path("w1:p2");
  const fs::path relay = dir_ / "run" / "relay.sock";
  // The upstream must be looked up before `WX_SOCKET` is changed below. Afterwards
  // `wexel_endpoint_path()` gives the relay's own path, and the relay would connect to itself.
  auto session_reached = relay_session(relay, wexel::wexel_endpoint_path().value());
  // A second thread is needed because `run` blocks this one until the note is delivered. The check
  // is an `EXPECT`, so the server is started even if the signal did not come and the link can
  // still end.
  std::thread starter([&] {
    EXPECT_EQ(session_reached.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    serve(late);
  });
  std::optional<NoteLinkOutcome> waited;
  {
    // Holds for this block alone, so the calls that follow reach the session server directly
    // again.
    base::testing::ScopedEnv through_relay("WX_SOCKET", relay.string());
    waited = run(link_note_to_pane(proto::request::Run{"pwd", std::nullopt}, "w1:p2", std::nullopt, describe));
    starter.join();
  }
  EXPECT_TRUE(std::holds_alternative<NoteLinkOutcome::Delivered>(waited->what));
  // The first try found nobody listening, so the note must arrive once and not be sent a second
  // time.
  EXPECT_EQ(late->requests().size(), 1u);

  // A server that closes without answering: the caller's wording of the failure.
  serve("w1:p1x", [](const proto::Request&) { return FakePane::Reply{std::nullopt}; });
  auto cut = run(link_note_to_pane(proto::request::Run{"ls", std::nullopt}, "w1:p1x", std::nullopt, describe));
  // `w1:p1x` is in no layout, yet the result is not `PaneEnded`: a connection was made, so its
  // failure is what gets reported.
  ASSERT_TRUE(std::holds_alternative<NoteLinkOutcome::NotReached>(cut.what));
  EXPECT_EQ(std::get<NoteLinkOutcome::NotReached>(cut.what).text, "not reached: the session closed the connection");
}

TEST_F(SessionTest, NoteLinkReportsAProgramThatEndsBeforeItServes) {
  auto c = client();
  struct Case {
    const char* what;
    std::vector<std::string> program;
    std::string text;
  };
  // The first program prints two blank lines, then `   boom` with a carriage return, and also
  // exits with 1. What comes back is `boom`, so printed text goes before the exit status and is
  // trimmed. The other two print nothing and fall back to how they ended, the last one by a signal
  // it sends to its own shell.
  const Case cases[] = {
      {"its first printed line", {"sh", "-c", "printf '\\n\\n   boom\\r\\nlater\\n'; exit 1"}, "boom"},
      {"its exit status", {"sh", "-c", "exit 1"}, "its program ended with status 1"},
      {"its signal", {"sh", "-c", "kill -9 $$"}, "its program was ended by signal 9"},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A new id for each round, `w1:p1` to `w1:p3`, keeps the cases apart. No server is started for
    // them.
    std::string id = "w1:p" + std::to_string(++n);
    std::string terminal = start(*c, k.program);
    store(*c, one_tab(running(id, "chat", terminal), id));
    auto outcome = run(link_note_to_pane(proto::request::Run{"ls", std::nullopt}, id, std::nullopt,
                                         [](std::string t) { return t; }));
    ASSERT_TRUE(std::holds_alternative<NoteLinkOutcome::PaneEnded>(outcome.what)) << outcome.what.index();
    EXPECT_EQ(std::get<NoteLinkOutcome::PaneEnded>(outcome.what).text, k.text);
    EXPECT_FALSE(terminals(*c).contains(terminal)) << "the pane's terminal is taken down";
    // The temporary layout lives until the end of this statement, so the pointer from `find` is
    // still good here. The pane itself stays in the layout and becomes a new chat.
    EXPECT_TRUE(std::holds_alternative<shows::NewChat>(find(layout(*c), id)->shows));
  }

  // A pane that is not (or no longer) in the layout.
  auto closed = run(link_note_to_pane(proto::request::Run{"ls", std::nullopt}, "w7:p7", std::nullopt,
                                      [](std::string t) { return t; }));
  // No terminal can be asked how it ended, so the text speaks of the pane instead.
  ASSERT_TRUE(std::holds_alternative<NoteLinkOutcome::PaneEnded>(closed.what));
  EXPECT_EQ(std::get<NoteLinkOutcome::PaneEnded>(closed.what).text, "its pane closed");
}

// Answers describe and watch as a chat pane with `session`, and upgrade with `upgrade`.
std::function<FakePane::Reply(const proto::Request&)> chat_pane(proto::Summary session, proto::Response upgrade) {
  // Copies both answers into the function, which goes on being used by the serving task after this
  // call has returned.
  return [session, upgrade](const proto::Request& r) -> FakePane::Reply {
    if (std::holds_alternative<proto::request::Upgrade>(r)) return {upgrade};
    return {proto::response::Attached{session}};
  };
}

TEST_F(SessionTest, SweepAsksTheChatsThatQualifyAndReportsInListingOrder) {
  // Must stay below the version of this build, or the chats that use it would be passed over.
  const std::string older = "0.1.100";
  auto slow = std::make_shared<FakePane>();
  slow->answer = chat_pane(summary(older), proto::response::Ok{});
  slow->endpoint = pane_endpoint_path("a-slow");
  serve(slow);
  serve("b-refuses", chat_pane(summary(older), proto::response::Error{"busy with a turn"}));
  // Each of these misses one condition: the first already has this build's version, the second
  // works through another machine, the third says it cannot upgrade. They would answer an upgrade
  // with `Ok`, so a wrong request shows in their records.
  std::vector<std::shared_ptr<FakePane>> passed_over = {
      serve("c-current", chat_pane(summary(base::kVersion), proto::response::Ok{})),
      serve("d-remote", chat_pane(summary(older, true, std::string("box")), proto::response::Ok{})),
      serve("e-unable", chat_pane(summary(older, false), proto::response::Ok{})),
  };
  serve("f-odd", chat_pane(summary(older), proto::response::Folder{"/x"}));
  serve("local-1", chat_pane(summary("v0.0.9"), proto::response::Ok{}));
  // The first to be listed answers last.
  slow->delay = std::chrono::milliseconds(300);

  auto lines = run(upgrade_sessions_in(dir_ / "panes", "/opt/olva/olva"));
  // `local-1` leads although its name sorts last, and the others follow by name. `a-slow` waits
  // 300 ms before its describe and again before its upgrade, about 600 ms in all, and still keeps
  // its place, so the order does not follow the answers.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "local-1: carries on in this Olva once it is idle",
                       "a-slow: carries on in this Olva once it is idle",
                       "b-refuses: busy with a turn",
                       R"(f-odd: did not acknowledge the upgrade: {"type":"folder","folder":"/x"})",
                   }));
  // A single describe shows that they were passed over on the strength of their summary and not
  // asked to upgrade.
  for (const auto& pane : passed_over)
    EXPECT_EQ(pane->requests(), (std::vector<std::string>{R"({"type":"describe"})"})) << pane->endpoint;
  EXPECT_NE(slow->requests().back().find(R"("type":"upgrade","executable":"/opt/olva/olva")"), std::string::npos);

  // A folder that does not exist gives no lines and is not an error.
  EXPECT_TRUE(run(upgrade_sessions_in(dir_ / "nothing-here", "/opt/olva/olva")).empty());
}

TEST_F(SessionTest, UpgradeInPlaceRefusesWhatCannotMove) {
  // A script stands in for the installed runtime. It prints this build's version whatever its
  // arguments are, which is enough for the check made before an upgrade.
  fs::path runtime = dir_ / "olva";
  {
    std::ofstream script(runtime);
    script << "#!/bin/sh\necho olva " << base::kVersion << "\n";
  }
  ::chmod(runtime.c_str(), 0700);
  base::testing::ScopedEnv local_runtime("OLVA_LOCAL_RUNTIME", runtime.string());

  proto::BrowserState page;
  page.url = "https://example.org/";
  // Differs from `page` in `app` alone, so the different outcome of the two rows comes from that
  // field.
  proto::BrowserState app_page = page;
  app_page.app = proto::AppPanel{};
  // Builds the answers of a browser pane: a watch gets the page's state, and other requests get
  // the summary that says whether it is a desktop. Both are copied into the inner function.
  auto browser = [](proto::BrowserState state, bool desktop = false) {
    return [state, desktop](const proto::Request& r) -> FakePane::Reply {
      if (std::holds_alternative<proto::request::Watch>(r)) return {proto::response::Browser{state}};
      proto::BrowserSummary s;
      s.desktop = desktop;
      return {proto::response::BrowserAttached{s}};
    };
  };
  auto answering = [](proto::Response answer) {
    return [answer](const proto::Request&) { return FakePane::Reply{answer}; };
  };
  struct Case {
    const char* id;
    std::function<FakePane::Reply(const proto::Request&)> answer;
    bool restart;
    std::string outcome;  // empty: success
    // The default lets the other rows leave this out; the last row alone greets with a version of
    // its own.
    std::optional<std::string> greeting_version = std::nullopt;
  };
  const std::string finish = "This pane cannot be upgraded in place. Finish its work before reopening it.";
  // `chat-current` would answer an upgrade with an error, so its empty outcome proves that it was
  // not asked. `desktop` and `app` are refused although a restart was allowed, while `browser`
  // fails for want of that permission. `newer` has the same page and the permission, and fails on
  // its greeting of 0.2.0.
  const Case cases[] = {
      {"chat-older", chat_pane(summary("0.1.1"), proto::response::Ok{}), false, ""},
      {"chat-current", chat_pane(summary(base::kVersion), proto::response::Error{"must not be asked"}), false, ""},
      {"chat-refuses", chat_pane(summary("0.1.1"), proto::response::Error{"the turn is still running"}), false,
       "the turn is still running"},
      {"chat-odd", chat_pane(summary("0.1.1"), proto::response::Folder{"/"}), false,
       "The chat did not acknowledge the upgrade"},
      {"chat-via", chat_pane(summary("0.1.1", true, std::string("box")), proto::response::Ok{}), false,
       "This chat does not support an automatic upgrade."},
      {"chat-unparsable", chat_pane(summary("latest"), proto::response::Ok{}), false,
       "This chat does not support an automatic upgrade."},
      {"unknown", answering(proto::response::Folder{"/"}), false, "This pane cannot be upgraded in place"},
      {"machine", answering(proto::response::MachineAttached{}), false, finish},
      {"files", answering(proto::response::FilesAttached{}), false, finish},
      {"mirror", answering(proto::response::RemoteAttached{}), false, finish},
      {"desktop", browser(page, true), true, finish},
      {"app", browser(app_page), true, finish},
      {"browser", browser(page), false,
       "Upgrading restarts this browser pane at its current page. Save your work first. Page history and unsaved "
       "form entries may be lost. Confirm with --restart."},
      {"newer", browser(page), true, "This pane uses a newer Olva. Update this app first.", "0.2.0"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    auto pane = std::make_shared<FakePane>();
    pane->answer = k.answer;
    pane->endpoint = pane_endpoint_path(k.id);
    // The greeting goes out with each answer, so it has to be changed before the pane is served.
    if (k.greeting_version) pane->greeting.olva_version = *k.greeting_version;
    serve(pane);
    auto r = run(upgrade_pane_in_place(k.id, std::nullopt, k.restart));
    EXPECT_EQ(r ? std::string() : r.error().to_string(), k.outcome);
    bool asked = false;
    for (const auto& line : pane->requests()) asked = asked || line.find(R"("type":"upgrade")") != std::string::npos;
    // Of the six ids that begin with `chat-`, three are excluded, which leaves `chat-older`,
    // `chat-refuses` and `chat-odd` as the ones that must see an upgrade request. The other panes
    // must not get one, whatever their outcome.
    EXPECT_EQ(asked, std::string(k.id).starts_with("chat-") && k.id != std::string("chat-current") &&
                         k.id != std::string("chat-via") && k.id != std::string("chat-unparsable"));
  }

  auto missing = run(upgrade_pane_in_place("nobody", std::nullopt, false));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "no Olva session is running in that pane");

  // A runtime that reports another build is not used.
  {
    // Writing over the file keeps its mode, so it can still be run. The added 5 makes a text that
    // begins with the right version, so comparing just the beginning would not catch it.
    std::ofstream script(runtime);
    script << "#!/bin/sh\necho olva " << base::kVersion << "5\n";
  }
  auto mismatch = run(upgrade_pane_in_place("chat-older", std::nullopt, false));
  // `chat-older` is still served and was upgraded without trouble above, so the changed runtime is
  // the one difference.
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(),
            "The installed Olva runtime does not match this app yet. Update it before upgrading the pane.");
}

TEST_F(SessionTest, BrowserRestartRunsTheRuntimeAndChecksWhatCameBack) {
  fs::path runtime = dir_ / "olva";
  const fs::path restarted = dir_ / "restarted";  // left by the runtime when the pane runs it
  {
    std::ofstream script(runtime);
    // Asked for its version, the script prints it and exits. Run with other arguments it creates
    // the empty file `restarted`, which tells the test that the pane has started it.
    script << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo olva " << base::kVersion << "; exit 0; fi\n"
           << ": > '" << restarted.string() << "'\n";
  }
  ::chmod(runtime.c_str(), 0700);
  base::testing::ScopedEnv local_runtime("OLVA_LOCAL_RUNTIME", runtime.string());
  auto c = client();
  std::string old_term = start(*c, {"sleep", "30"});
  store(*c, one_tab(running("w1:p1", "browser", old_term), "w1:p1"));

  proto::BrowserState page;
  page.url = "https://example.org/a";
  // Expected to come back as `--remote box` on the command line of the restarted pane.
  page.via = "box";
  // Declared outside the answer function, so that the test can join the thread which the quit
  // request starts.
  std::thread successor;
  auto browser = std::make_shared<FakePane>();
  browser->endpoint = pane_endpoint_path("w1:p1");
  browser->answer = [&, page](const proto::Request& r) -> FakePane::Reply {
    if (std::holds_alternative<proto::request::Watch>(r)) return {proto::response::Browser{page}};
    if (std::holds_alternative<proto::request::Quit>(r)) {
      // What comes back in the pane is a chat, not the browser that was asked for: it serves
      // once the pane has run the runtime, after the browser's server is gone.
      successor = std::thread([this, restarted] {
        // Waits up to 3000 times 10 ms, about 30 seconds, for the runtime to have run. A chat
        // served earlier could be met while the old pane is still being replaced.
        for (int i = 0; i < 3000 && !fs::exists(restarted); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        serve("w1:p1", chat_pane(summary(base::kVersion), proto::response::Ok{}));
      });
      // With `leave` set the browser's endpoint is removed after this answer, so the upgrade sees
      // the old server go and the chat can listen on the same path.
      return {proto::response::Ok{}, true};
    }
    return {proto::response::BrowserAttached{}};
  };
  serve(browser);

  auto r = run(upgrade_pane_in_place("w1:p1", std::nullopt, true));
  // Comes before the `ASSERT`, which may return: destroying a thread that is still joinable ends
  // the whole process. If no quit arrived there is no thread, hence the test for `joinable`.
  if (successor.joinable()) successor.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "The pane started as chat");
  Document after = layout(*c);
  const auto& now = std::get<shows::Running>(find(after, "w1:p1")->shows);
  // The upgrade is reported as failed, but the switch before that check stays: the layout names
  // the new terminal under the program it was asked to run.
  EXPECT_EQ(now.program, "browser");
  auto held = terminals(*c);
  const Value* argv = held[now.terminal].find("argv");
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> words;
  for (const Value& w : argv->as_array()) words.push_back(*w.get_string());
  // The page's address and its `via` both survive the restart, and the program is the runtime
  // script rather than the binary of the test.
  EXPECT_EQ(words, (std::vector<std::string>{runtime.string(), "browser", "https://example.org/a", "--remote", "box"}));
}

TEST(UpgradeRules, VersionsAndFirstLines) {
  // Spaces around the text and a leading `v` are dropped. Two parts are not enough for a version,
  // and what follows a dash is ignored, so a beta counts the same as its release.
  EXPECT_EQ(parse_version_text(" v0.1.124 "), (std::array<std::uint64_t, 3>{0, 1, 124}));
  EXPECT_FALSE(parse_version_text("0.1"));
  EXPECT_EQ(parse_version_text("0.1.124-beta"), (std::array<std::uint64_t, 3>{0, 1, 124}));
  // The parts compare as numbers: 99 is below the build's three-digit last part, although as text
  // it would sort after it. The build must lie below 0.1.125 for the check further down.
  EXPECT_TRUE(older_than_this_build("0.1.99"));
  EXPECT_FALSE(older_than_this_build(base::kVersion));
  EXPECT_TRUE(is_newer_than_build("0.1.125"));
  // Text that is no version is neither newer nor older, so code that tests just one of the two
  // must not take a false for the opposite.
  EXPECT_FALSE(is_newer_than_build("garbage"));
  EXPECT_FALSE(older_than_this_build("garbage"));

  // Lines made of white space are skipped and the first other one is trimmed, carriage return
  // included. The end of the text closes a line as well as a line feed does, and text without a
  // word gives nothing.
  EXPECT_EQ(first_text_line("\n  \r\n   word\r\nnext"), "word");
  EXPECT_EQ(first_text_line("last line without a feed"), "last line without a feed");
  EXPECT_FALSE(first_text_line(" \n\t\n"));
}

}  // namespace
}  // namespace olva::core::pane
