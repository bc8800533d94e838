// Panes served on a real endpoint: the kind handlers behind the connection's request loop, the
// greeting on every line, and one client's change reaching another client's watch.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "base/json/parse.h"
#include "base/testing/manual_clock.h"
#include "base/testing/temp.h"
#include "base/text.h"
#include "core/pane/protocol/request_lines.h"
#include "core/pane/protocol/response_lines.h"
#include "core/pane/server/pane_kinds.h"
#include "core/pane/server/socket_client_test_support.h"
#include "core/pane/server/state_changes.h"
#include "core/pane/tasks/files_refresher.h"

namespace olva::core::pane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace r = protocol::request;
using base::async::Task;
using testing::Client;
using testing::connect_client;


// Gives each test a temporary folder and runs client code against a pane served on a real socket.
// A test passes a handler and a coroutine to serve, and the coroutine connects as many clients as
// it needs.
class ServedPanes : public ::testing::Test {
 protected:
  /// Serves `handler` on an endpoint of its own and runs `body` with a connector to it.
  template <class Body>
  void serve(PaneHandler handler, Body body) {
    // Calls within one test share this path, so they must follow one another. That holds because
    // serve blocks until its body is done.
    fs::path endpoint = dir_ / "panes" / "p.sock";
    auto whole = [](fs::path endpoint, PaneHandler handler, Body body) -> Task<bool> {
      auto listener = co_await bind_pane_endpoint(endpoint);
      // ASSERT_TRUE cannot be used here: it contains a plain return, which a coroutine may not
      // have. Hence an expectation followed by co_return.
      EXPECT_TRUE(listener);
      if (!listener) co_return false;
      // Capturing by reference is sound because this coroutine waits here until the scope is over.
      // Leaving the scope has to end the server too, or the time limit below would be hit.
      co_await base::async::with_task_scope([&](base::async::TaskScope& server) -> Task<void> {
        server.spawn(run_pane_server(std::move(*listener), std::move(handler)));
        co_await body(endpoint);
      });
      co_return true;
    };
    base::async::Runtime runtime(2);
    // The limit covers the bind and the whole body, so an answer that never comes fails the test
    // after ten seconds instead of hanging it.
    auto done = runtime.block_on(base::async::with_timeout(std::chrono::seconds(10), whole(endpoint, std::move(handler), std::move(body))));
    EXPECT_TRUE(done) << (done ? "" : done.error().to_string());
  }

  base::testing::TempDir temp_{"served-panes"};
  // Initialised from temp_, so it must stay declared after it.
  fs::path dir_ = temp_.path();
};

TEST_F(ServedPanes, ABrowserPaneServesItsRequestsRefusesOthersAndTellsEveryWatcher) {
  auto pane = std::make_shared<BrowserPane>();
  protocol::BrowserState initial;
  initial.url = "https://start.example/";
  pane->state = new_pane_shared_state("b1", dir_, std::move(initial));
  serve(browser_pane_handler(pane), [](fs::path endpoint) -> Task<void> {
    Client watcher = co_await connect_client(endpoint);
    Client other = co_await connect_client(endpoint);

    protocol::Request q1 = r::Watch{};
    co_await watcher.send(std::move(q1));
    // Read before the other client navigates, so the state in it must still be the start address.
    // It is taken as raw text because the keys checked next are looked up in the JSON itself; the
    // same line is read again below as a typed response.
    auto first_line = co_await watcher.line();
    auto envelope = base::json::parse(first_line).value();
    // "olva_machine" is there only when this computer has an SSH host key to name it by.
    for (auto key : {"olva_version", "resource_health", "folder_replies"})
      EXPECT_NE(envelope.find(key), nullptr) << key << " missing from " << first_line;
    EXPECT_EQ(envelope.find("olva_machine") != nullptr, this_computer_machine_identity().has_value());
    auto first = protocol::read_pane_response(first_line).value();
    EXPECT_EQ(std::get<protocol::response::Browser>(first).state.url, "https://start.example/");

    protocol::Request q2 = r::Prompt{"hello"};
    // A refusal does not end the connection: the same client goes on to navigate, describe and
    // quit.
    co_await other.send(std::move(q2));
    auto refused = co_await other.answer();
    EXPECT_EQ(std::get<protocol::response::Error>(refused).message,
              "this pane is a browser -- there is no agent here to talk to");

    protocol::Request q3 = r::Navigate{"localhost:8080"};
    co_await other.send(std::move(q3));
    auto a4 = co_await other.answer();
    EXPECT_TRUE(std::holds_alternative<protocol::response::Ok>(a4));
    protocol::Request q5 = r::Describe{};
    co_await other.send(std::move(q5));
    auto described = co_await other.answer();
    auto& summary = std::get<protocol::response::BrowserAttached>(described).browser;
    EXPECT_EQ(summary.id, "b1");
    EXPECT_EQ(summary.url, "http://localhost:8080");

    protocol::Request q6 = r::Quit{};
    co_await other.send(std::move(q6));
    auto a7 = co_await other.answer();
    EXPECT_TRUE(std::holds_alternative<protocol::response::Ok>(a7));

    // Only now are the watcher's further answers read. They must come in the order of the changes,
    // first the new address and then the closed flag; an extra answer caused by the refused prompt
    // or by Describe would shift them and fail the test.
    auto moved = co_await watcher.answer();
    EXPECT_EQ(std::get<protocol::response::Browser>(moved).state.url, "http://localhost:8080");
    auto closed = co_await watcher.answer();
    EXPECT_TRUE(std::get<protocol::response::Browser>(closed).state.closed);
  });
}

TEST_F(ServedPanes, WatchingPanesAndAChatWithoutItsHostAnswerOverTheSocket) {
  auto remote = std::make_shared<RemotePane>(new_pane_shared_state("r1", dir_, protocol::RemoteState{"box"}));
  // Subscribed before the server runs, so the nudge sent later is a change this receiver has not
  // yet seen.
  auto wake = std::make_shared<base::async::watch::Receiver<std::uint64_t>>(remote->wake.subscribe());
  serve(remote_pane_handler(remote), [wake](fs::path endpoint) -> Task<void> {
    Client c = co_await connect_client(endpoint);
    protocol::Request q8 = r::Nudge{};
    co_await c.send(std::move(q8));
    auto a9 = co_await c.answer();
    EXPECT_TRUE(std::holds_alternative<protocol::response::Ok>(a9));
    // Checked only after the Ok has arrived, so the request has been answered and no waiting is
    // needed.
    EXPECT_TRUE(wake->has_changed());
    protocol::Request q10 = r::Navigate{"https://x/"};
    co_await c.send(std::move(q10));
    auto a11 = co_await c.answer();
    EXPECT_EQ(std::get<protocol::response::Error>(a11).message,
              "this pane is a remote wexel -- it only watches, for now");
    protocol::Request q12 = r::Describe{};
    co_await c.send(std::move(q12));
    auto a13 = co_await c.answer();
    EXPECT_EQ(std::get<protocol::response::RemoteAttached>(a13).remote.host, "box");
  });

  // No host is given, so two refusals can be told apart: Prompt belongs to a chat and gets the
  // sentence about the absent host, while Notes belongs to files and is refused for its kind
  // before the host matters.
  serve(conversation_pane_handler("c1"), [](fs::path endpoint) -> Task<void> {
    Client c = co_await connect_client(endpoint);
    protocol::Request q14 = r::Prompt{"hello"};
    co_await c.send(std::move(q14));
    auto a15 = co_await c.answer();
    EXPECT_EQ(std::get<protocol::response::Error>(a15).message, kNoConversationHost);
    protocol::Request q16 = r::Notes{};
    co_await c.send(std::move(q16));
    auto a17 = co_await c.answer();
    EXPECT_EQ(std::get<protocol::response::Error>(a17).message, "this pane is a chat, not files");
  });
}

TEST_F(ServedPanes, PresencePublishedOnOneConnectionIsSeenOnAnotherAndCheckedAgainstThePane) {
  auto pane = std::make_shared<BrowserPane>();
  pane->state = new_pane_shared_state("b1", dir_, protocol::BrowserState{});
  serve(browser_pane_handler(pane), [](fs::path endpoint) -> Task<void> {
    Client publisher = co_await connect_client(endpoint);
    Client watcher = co_await connect_client(endpoint);
    protocol::Request watch = r::WatchPresence{};
    co_await watcher.send(std::move(watch));
    // The first snapshot is read while nobody has published, so it must be empty, and the entry
    // published later has to arrive as an answer of its own.
    auto empty = co_await watcher.answer();
    EXPECT_TRUE(std::get<protocol::response::Presence>(empty).presence.entries.empty());

    protocol::PresenceIdentity ana{"u1", "Ana", std::nullopt, std::nullopt};
    // The target names b2 but this pane is b1, so the publication fails its check and must not
    // reach the watcher. The next answer the watcher reads is therefore the one for the accepted
    // publication, with a single entry.
    protocol::Request elsewhere = r::PublishPresence{ana, protocol::PresenceFocus{{protocol::presence_target::Browser{"b2", "r1"}}}};
    co_await publisher.send(std::move(elsewhere));
    auto refused = co_await publisher.answer();
    EXPECT_EQ(std::get<protocol::response::Error>(refused).message, "Presence target does not belong to this pane");

    protocol::Request here = r::PublishPresence{ana, protocol::PresenceFocus{{protocol::presence_target::Browser{"b1", "r1"}}}};
    co_await publisher.send(std::move(here));
    auto accepted = co_await publisher.answer();
    EXPECT_TRUE(std::holds_alternative<protocol::response::Ok>(accepted));
    auto seen = co_await watcher.answer();
    auto& entries = std::get<protocol::response::Presence>(seen).presence.entries;
    EXPECT_EQ(entries.size(), 1u);

    // Publishing without a focus withdraws the participant. No target is given, so the scope comes
    // from the pane's kind, and it has to match the scope the target gave earlier for the entry to
    // disappear.
    protocol::Request withdraw = r::PublishPresence{ana, std::nullopt};
    co_await publisher.send(std::move(withdraw));
    auto withdrawn = co_await publisher.answer();
    EXPECT_TRUE(std::holds_alternative<protocol::response::Ok>(withdrawn));
    auto gone = co_await watcher.answer();
    EXPECT_TRUE(std::get<protocol::response::Presence>(gone).presence.entries.empty());
  });
}

TEST_F(ServedPanes, AConnectionThatAsksForToolsIsServedByTheToolServerWithoutAGreeting) {
  serve(conversation_pane_handler("c1"), [](fs::path endpoint) -> Task<void> {
    Client c = co_await connect_client(endpoint);
    // The first line hands the connection over to the tool server. The ping follows in the same
    // write, so bytes that arrive together with that first line must still reach the tool server.
    std::string ask = "olva-tools\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
    co_await asio::async_write(c.stream, asio::buffer(ask), asio::use_awaitable);
    // The very first line back is the ping's result, which shows that no greeting was sent ahead
    // of it.
    EXPECT_EQ(co_await c.line(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  });
}

/// A tool server that only notes the browser automation setting each connection came with.
Task<base::Result<void>> note_browser_automation(std::shared_ptr<std::vector<bool>> seen, ToolConnection connection) {
  // The coroutine ends right after this, which closes the connection. The tests wait for that end,
  // so the setting has been noted by the time they go on.
  seen->push_back(connection.browser_automation);
  co_return base::Result<void>{};
}

TEST_F(ServedPanes, EachToolConnectionGetsTheBrowserAutomationSettingAsThePaneIsToldItThen) {
  auto seen = std::make_shared<std::vector<bool>>();
  auto setting = std::make_shared<std::atomic<bool>>(false);
  PaneHandler handler = conversation_pane_handler("c1");
  // Replaces the tool server that the factory put in. `seen` is passed on as a parameter, so the
  // coroutine's frame holds its own pointer and does not depend on the closure.
  handler.tools = [seen](ToolConnection c) { return note_browser_automation(seen, std::move(c)); };
  handler.browser_automation_on = [setting] { return setting->load(); };
  serve(std::move(handler), [setting](fs::path endpoint) -> Task<void> {
    // Both connections go to the same served pane, so the setting has to be asked for anew each
    // time. A value read once when serving began would give false twice instead of false, then
    // true.
    for (bool on : {false, true}) {
      // The previous connection has already ended here, so it cannot pick up the new value. The
      // flag is atomic because the server may read it on another of the runtime's threads.
      setting->store(on);
      Client c = co_await connect_client(endpoint);
      co_await asio::async_write(c.stream, asio::buffer(std::string("olva-tools\n")), asio::use_awaitable);
      EXPECT_EQ(co_await c.line(), "");  // the tool server ended the connection
    }
  });
  EXPECT_EQ(*seen, (std::vector<bool>{false, true}));

  // A pane told nothing keeps browser automation off.
  seen->clear();
  // The earlier handler was moved into serve, so a new one is built, this time with
  // browser_automation_on left as the factory gives it.
  handler = conversation_pane_handler("c1");
  handler.tools = [seen](ToolConnection c) { return note_browser_automation(seen, std::move(c)); };
  serve(std::move(handler), [](fs::path endpoint) -> Task<void> {
    Client c = co_await connect_client(endpoint);
    co_await asio::async_write(c.stream, asio::buffer(std::string("olva-tools\n")), asio::use_awaitable);
    EXPECT_EQ(co_await c.line(), "");
  });
  EXPECT_EQ(*seen, (std::vector<bool>{false}));
}

/// Blocks until `n` waits are parked on the clock (run it on the blocking pool).
bool clock_waits(base::testing::ManualClock clock, std::size_t n) { return clock.wait_for_sleepers(n); }

/// The names a `files` answer lists, in its order.
std::vector<std::string> listed_names(const protocol::Response& answer) {
  std::vector<std::string> names;
  // Another type of answer gives an empty list, so a comparison with expected names fails with a
  // readable message instead of throwing as std::get would.
  if (auto* files = std::get_if<protocol::response::Files>(&answer))
    for (const auto& entry : files->state.entries) names.push_back(entry.name);
  return names;
}

// A manual clock drives the refresher, so each listing has one known cause: the first watch, one
// tick after a new file, and then the second watch.
TEST_F(ServedPanes, AWatchedFilesPaneSendsItsListingAtOnceAndAgainWhenTheFolderChanges) {
  fs::path root = dir_ / "root";
  fs::create_directories(root);
  { std::ofstream(root / "a.txt") << "a"; }
  base::testing::ManualClock clock;
  FilesPane pane{new_pane_shared_state("f1", root, protocol::FilesState{{}, root.string()}), nullptr, nullptr};
  // The lambdas hold copies of the clock, as does the test body. The copies have to share one
  // time, since the body advances its own while the pane sleeps on another.
  pane.refresh_clock = {[clock] { return clock.now(); },
                        [clock](base::async::Clock::time_point at) { return clock.sleep_until(at); }};
  serve(files_pane_handler(pane), [root, clock](fs::path endpoint) -> Task<void> {
    Client c = co_await connect_client(endpoint);
    protocol::Request watch = r::Watch{};
    co_await c.send(std::move(watch));
    auto first = co_await c.answer();
    EXPECT_EQ(listed_names(first), std::vector<std::string>{"a.txt"});

    // The clock's refresh finds the new file; nothing is sent while the folder stays as it was.
    EXPECT_TRUE(co_await base::async::blocking(&clock_waits, clock, std::size_t{1}));
    { std::ofstream(root / "b.txt") << "b"; }
    clock.advance(kFilesRefreshTick);
    auto second = co_await c.answer();
    EXPECT_EQ(listed_names(second), (std::vector<std::string>{"a.txt", "b.txt"}));

    // A second watch replaces the refresher and sends the listing again at once.
    protocol::Request again = r::Watch{};
    co_await c.send(std::move(again));
    // The folder is unchanged and the clock has not moved since the last listing, so this answer
    // has to come from the new watch.
    auto third = co_await c.answer();
    EXPECT_EQ(listed_names(third), (std::vector<std::string>{"a.txt", "b.txt"}));

    // watch_presence takes the slot: the refresher no longer waits for the clock, and a change to
    // the folder is no longer sent however far the clock moves.
    protocol::Request presence = r::WatchPresence{};
    co_await c.send(std::move(presence));
    auto snapshot = co_await c.answer();
    EXPECT_TRUE(std::holds_alternative<protocol::response::Presence>(snapshot));
    EXPECT_TRUE(co_await base::async::blocking(&clock_waits, clock, std::size_t{0}));
    { std::ofstream(root / "c.txt") << "c"; }
    clock.advance(10 * kFilesRefreshTick);
    // Describe serves as a probe for silence: a listing sent because of c.txt would be read here
    // first, in place of the FilesAttached answer. This proves that nothing was sent without
    // waiting for a timeout.
    protocol::Request describe = r::Describe{};
    co_await c.send(std::move(describe));
    auto described = co_await c.answer();
    EXPECT_TRUE(std::holds_alternative<protocol::response::FilesAttached>(described))
        << protocol::write_response(described);
  });
}


/// Answers every request with a folder whose name is not UTF-8.
class RawNameHandler : public PaneRequestHandler {
 public:
  // Overrides `handle`, which is given only the outgoing side; the handlers of the real panes
  // override `serve` because they need the connection.
  Task<Handled> handle(protocol::Request, Outgoing out) override {
    // The byte 0xff cannot occur in valid UTF-8, so this folder cannot be written as JSON text.
    out.send(protocol::response::Folder{"/srv/\xff"});
    co_return Handled{};
  }
};

TEST_F(ServedPanes, TextsThatAreNotUtf8NeverReachTheWireRaw) {
  // A handler's answer that cannot be written as JSON becomes an error the client can read.
  serve(PaneHandler{protocol::PaneKind::files, "f0", std::make_shared<RawNameHandler>()}, [](fs::path endpoint) -> Task<void> {
    Client c = co_await connect_client(endpoint);
    protocol::Request describe = r::Describe{};
    co_await c.send(std::move(describe));
    // Taken as raw text, because the check is on the bytes that were sent, before any parser could
    // reject them.
    std::string line = co_await c.line();
    EXPECT_TRUE(base::is_valid_utf8(line));
    auto answer = protocol::read_pane_response(line);
    EXPECT_TRUE(answer) << line;
    if (!answer) co_return;
    EXPECT_EQ(std::get<protocol::response::Error>(*answer).message,
              "Could not encode the reply: a text in it is not valid UTF-8");
  });

  // A watched folder holding such names lists them with replacement characters.
  fs::path root = dir_ / "raw";
  // The names contain 0xfe and 0xff, neither of which occurs in UTF-8. Creating them needs a file
  // system that takes names as plain bytes.
  fs::create_directories(root / "d\xfe");
  { std::ofstream(root / "\xff.txt") << "x"; }
  auto state = new_pane_shared_state("f1", root, protocol::FilesState{{}, root.string()});
  FilesPane pane{state, nullptr, nullptr};
  serve(files_pane_handler(pane), [](fs::path endpoint) -> Task<void> {
    Client c = co_await connect_client(endpoint);
    protocol::Request watch = r::Watch{};
    co_await c.send(std::move(watch));
    std::string line = co_await c.line();
    EXPECT_TRUE(base::is_valid_utf8(line));
    auto answer = protocol::read_pane_response(line);
    EXPECT_TRUE(answer) << line;
    if (!answer) co_return;
    // Each bad byte turns into one U+FFFD and the rest of the name is kept: the folder shows as d
    // plus the replacement, the file as the replacement plus .txt.
    EXPECT_EQ(listed_names(*answer), (std::vector<std::string>{"d\uFFFD", "\uFFFD.txt"}));
  });
}

}  // namespace
}  // namespace olva::core::pane
