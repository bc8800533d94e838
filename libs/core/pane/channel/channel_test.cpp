/*
 * Tests the pane channel from both ends: claiming a socket path, the server's request loop, the
 * one-shot and presence clients, the hand-over flag, the change feed of `PaneShared`, and the
 * helpers for identity and socket names. Tests that compare raw answer lines go through
 * `answers_of`, which serves one end of a socket pair, writes the requests on the other and reads
 * the answers back in order. `TestHandler` ties each behaviour to a request kind, so a test
 * chooses it by what it sends. The fixture limits each run to ten seconds, which turns a loop that
 * never ends into a failure.
 */
#include <gtest/gtest.h>

#include "base/async/task_set.h"
#include "base/local_endpoint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/async/timer.h"
#include "base/testing/temp.h"
#include "core/pane/channel/link.h"
#include "core/pane/channel/pane_shared.h"
#include "core/pane/channel/serve.h"

namespace olva::core::pane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace proto = protocol;
using base::async::Task;

/// Answers describe with a folder, jobs with many answers at once, and "busy" to cancel.
class TestHandler : public PaneRequestHandler {
 public:
  // Requests without a branch, such as a quit or a presence watch, fall through and get no answer
  // from here. Whatever a test reads back for those was written by the server.
  Task<Handled> handle(proto::Request request, Outgoing out) override {
    if (std::holds_alternative<proto::request::Describe>(request)) {
      out.send(proto::response::Folder{"here"});
    } else if (std::holds_alternative<proto::request::Cancel>(request)) {
      // A failure instead of an answer; the server has to turn it into an `error` line with this
      // message.
      co_return base::fail(base::ErrorKind::busy, "busy");
    } else if (std::holds_alternative<proto::request::Jobs>(request)) {
      proto::BrowserSummary summary;
      // Deliberately not the served pane's id, so a test can tell whether the server puts its own
      // in place.
      summary.id = "what-the-handler-thought";
      out.send(proto::response::BrowserAttached{summary});
    } else if (std::holds_alternative<proto::request::Nudge>(request)) {
      // A flood for a client that does not read: the connection must be cut, not grow without end.
      for (int i = 0; i < 100000 && out.send(proto::response::Folder{std::string(512, 'x')}); ++i) {
      }
    }
    co_return Handled{};
  }
};

PaneHandler test_pane(proto::PaneKind kind = proto::PaneKind::chat) {
  return PaneHandler{kind, "pane-1", std::make_shared<TestHandler>()};
}

class ChannelTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return runtime_.block_on(base::async::with_timeout(std::chrono::seconds(10), std::move(task))).value();
  }

  // Declared first and so destroyed last: the runtime is gone before the folder with its sockets
  // is removed.
  base::testing::TempDir temp_{"pane-test"};
  fs::path dir_ = temp_.path();
  base::async::Runtime runtime_{2};
};

// `buf` belongs to one stream and must be passed again for each line, because a read may bring in
// the start of later lines.
Task<std::string> read_line(IpcStream& s, std::string& buf) {
  boost::system::error_code ec;
  auto n = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), '\n', asio::redirect_error(asio::use_awaitable, ec));
  // A failed read comes back as text, such as `<End of file>`, so a closed connection can be
  // compared like any other line.
  if (ec) co_return std::string("<" + ec.message() + ">");
  std::string line = buf.substr(0, n - 1);
  buf.erase(0, n);
  co_return line;
}

// `asio::buffer` only refers to the text, so the text is taken by value and stays in the coroutine
// frame until the write is done. A write error is thrown.
Task<void> write_text(IpcStream& s, std::string text) {
  co_await asio::async_write(s, asio::buffer(text), asio::use_awaitable);
}

/// Serves `text` to a test pane on a fresh connection and gives the first `count` lines it answers;
/// with `end_input` the client's side is shut once the text is written.
Task<std::vector<std::string>> answers_of(PaneHandler pane, std::string text, int count = 1, bool end_input = false) {
  auto ex = co_await asio::this_coro::executor;
  IpcStream client(ex), server(ex);
  asio::local::connect_pair(client, server);
  base::async::TaskSet tasks;
  // The server starts before the request is written, so it can drain a long text while the client
  // is still writing it.
  tasks.spawn(serve_pane_stream(std::move(server), std::move(pane)));
  std::string buf;
  co_await write_text(client, std::move(text));
  // Shuts only the sending half: the server sees the end of its input while the client can still
  // read answers.
  if (end_input) client.shutdown(asio::socket_base::shutdown_send);
  std::vector<std::string> out;
  // A count above the number of answers waits until the server closes or the fixture's limit
  // passes, so it should match what the text asks for.
  for (int i = 0; i < count; ++i) out.push_back(co_await read_line(client, buf));
  co_return out;
}

Task<std::vector<std::string>> answers_to(std::string text, int count = 1, bool end_input = false) {
  co_return co_await answers_of(test_pane(), std::move(text), count, end_input);
}

Task<std::string> first_answer(std::string text) { co_return (co_await answers_to(std::move(text)))[0]; }

TEST_F(ChannelTest, ClaimCreatesAPrivateFolderAndSocketAndRefusesALiveServer) {
  fs::path endpoint = dir_ / "panes" / "session" / "p.sock";
  run([](fs::path path) -> Task<bool> {
    // `first` has to stay in scope to the end, as the second claim must meet a listener that is
    // still alive.
    auto first = co_await bind_pane_endpoint(path);
    EXPECT_TRUE(first.has_value()) << (first ? "" : first.error().to_string());
    struct stat st{};
    ::stat(path.parent_path().c_str(), &st);
    // The mask keeps the permission bits alone; the folder opens to its owner only, and the socket
    // below can be read and written by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto second = co_await bind_pane_endpoint(path);
    EXPECT_FALSE(second.has_value());
    if (!second) {
      EXPECT_TRUE(is_address_in_use(second.error()));
      EXPECT_EQ(second.error().message, "a olva daemon is already running");
    }
    co_return true;
  }(endpoint));
}

TEST_F(ChannelTest, ClaimRecoversAnEndpointLeftBehind) {
  fs::path endpoint = dir_ / "p.sock";
  run([](fs::path path) -> Task<bool> {
    {
      auto old = co_await bind_pane_endpoint(path);
      EXPECT_TRUE(old.has_value());
    }  // the listener is gone, its socket file stays: nobody listens there any more
    // Confirms the starting point: without the leftover file the second claim would just be a
    // fresh one.
    EXPECT_TRUE(fs::exists(path));
    auto again = co_await bind_pane_endpoint(path);
    EXPECT_TRUE(again.has_value()) << (again ? "" : again.error().to_string());
    co_return true;
  }(endpoint));
}

TEST_F(ChannelTest, ClaimRefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  fs::path folder = dir_ / "theirs";
  fs::create_directory(folder);
  // Changes the owner while the mode is set to 0700 next, so ownership alone can be the cause of
  // the refusal.
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  ::chmod(folder.c_str(), 0700);
  auto text = run([](fs::path path) -> Task<std::string> {
    auto r = co_await bind_pane_endpoint(path);
    co_return r ? std::string("claimed") : r.error().to_string();
  }(folder / "p.sock"));
  EXPECT_NE(text.find("belongs to another user"), std::string::npos) << text;
}

// Only a stale socket is replaced: a file standing at the endpoint, or a loose folder we did not make,
// is refused and left as it was.
TEST_F(ChannelTest, ClaimLeavesFilesAndLooseFoldersAlone) {
  fs::path file = dir_ / "file.sock";
  { std::ofstream(file) << "keep me"; }
  fs::path loose = dir_ / "loose";
  fs::create_directory(loose);
  ::chmod(loose.c_str(), 0755);
  // Gives the word "claimed" or the error text, so an unexpected success also shows up in the
  // comparison.
  auto claim = [this](fs::path path) {
    return run([](fs::path p) -> Task<std::string> {
      auto r = co_await bind_pane_endpoint(p);
      co_return r ? std::string("claimed") : r.error().to_string();
    }(std::move(path)));
  };
  EXPECT_EQ(claim(file), file.string() + " exists and is not a socket; it is left as it is");
  // Read back after the refusal to show that the claim neither removed nor emptied the file.
  std::ifstream in(file);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep me");
  EXPECT_NE(claim(loose / "p.sock").find(loose.string() + " is open to other users (mode 0755)"), std::string::npos);
  struct stat st{};
  ::stat(loose.c_str(), &st);
  // The claim must not tighten the folder's mode on its own either.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(ChannelTest, RequestLoopAnswersBadLinesAndGoesOn) {
  // A last line without its line feed counts; then the server closes.
  auto lines = run(answers_to("{\"type\":\"describe\"\nnot json\n\n{\"type\":\"cancel\"}\r\n{\"type\":\"describe\"}", 5, true));
  const std::string head = R"({"olva_version":"0.1.124","resource_health":true,"folder_replies":true,)";
  // Five input lines lead to four answers. The unfinished object and the plain text are bad
  // requests, the blank line is passed over in silence, the carriage return before a line feed
  // does no harm, and the last line is served at the end of input. The fifth read finds the
  // connection closed.
  ASSERT_EQ(lines.size(), 5u);
  // Compares the common head without its last comma, and leaves out the fifth entry, which is the
  // end-of-stream text.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(lines[i].starts_with(head.substr(0, head.size() - 1))) << lines[i];
  EXPECT_NE(lines[0].find(R"("type":"error","message":"bad request: )"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("message":"bad request: )"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(R"("message":"busy")"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(R"("type":"folder","folder":"here")"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[4], "<End of file>");
}

TEST_F(ChannelTest, TheServerRefusesAnUpgradeToAForeignProgram) {
  auto line = run(first_answer("{\"type\":\"upgrade\",\"executable\":\"/bin/sh\"}\n"));
  // The test handler has no branch for an upgrade and would leave it unanswered, so this text
  // comes from the server.
  EXPECT_NE(line.find("The upgrade executable /bin/sh was refused: "), std::string::npos) << line;
}

TEST_F(ChannelTest, AttachAnswersCarryTheServedPaneId) {
  auto line = run(first_answer("{\"type\":\"jobs\"}\n"));
  // The id is the one given in `test_pane`, and the next check makes sure that the handler's own
  // id is nowhere in the line.
  EXPECT_NE(line.find(R"("id":"pane-1")"), std::string::npos) << line;
  EXPECT_EQ(line.find("what-the-handler-thought"), std::string::npos) << line;
}

TEST_F(ChannelTest, AClientThatStopsReadingIsDropped) {
  bool ended = run([]() -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    IpcStream client(ex), server(ex);
    asio::local::connect_pair(client, server);
    // The nudge sets off up to 100,000 answers of more than 512 bytes, over 51 MB in all. `client`
    // stays open but unread, so the server meets a full socket and not a closed one.
    co_await write_text(client, "{\"type\":\"nudge\"}\n");
    // The client never reads: the loop must end on its own instead of queueing everything.
    auto r = co_await serve_pane_stream(std::move(server), test_pane(proto::PaneKind::files));
    (void)r;
    co_return true;
  }());
  EXPECT_TRUE(ended);
}

/// Answers describe with an answer too big for the socket to take at once, then one from another
/// thread and one more from the request: the order it sent them in is the order they arrive in.
class OrderHandler : public PaneRequestHandler {
 public:
  Task<Handled> handle(proto::Request, Outgoing out) override {
    // A text of over 1 MiB, which leaves the rest of this answer waiting while the next two are
    // sent.
    out.send(proto::response::Folder{"first" + std::string(std::size_t{1} << 20, 'x')});
    std::thread other([out]() mutable { out.send(proto::response::Folder{"second"}); });
    // Waiting for the thread before the third answer fixes the order of the calls; without it
    // "second" and "third" could be sent either way round.
    other.join();
    out.send(proto::response::Folder{"third"});
    co_return Handled{};
  }
};

TEST_F(ChannelTest, AnswersArriveWholeAndInOrderWhenTheSocketTakesOnlyPartOfOne) {
  auto lines = run(answers_of(PaneHandler{proto::PaneKind::files, "pane-1", std::make_shared<OrderHandler>()},
                              "{\"type\":\"describe\"}\n{\"type\":\"describe\"}\n", 6));
  const std::string big = "\"folder\":\"first" + std::string(std::size_t{1} << 20, 'x') + "\"}";
  for (int i = 0; i < 6; i += 3) {
    // One answer, whole: it begins as every answer does and ends with its own text.
    EXPECT_TRUE(lines[i].starts_with("{\"olva_version\"") && lines[i].ends_with(big)) << lines[i].size();
    // The line's own `olva_version` starts at index 2, so a search from 3 finds only a second one,
    // which would mean that another answer was mixed into this one.
    EXPECT_EQ(lines[i].find("olva_version", 3), std::string::npos) << lines[i].size();
    EXPECT_NE(lines[i + 1].find("\"folder\":\"second\"}"), std::string::npos) << lines[i + 1];
    EXPECT_NE(lines[i + 2].find("\"folder\":\"third\"}"), std::string::npos) << lines[i + 2];
  }
}

TEST_F(ChannelTest, WatchPresenceSendsTheCurrentPresence) {
  auto lines = run(answers_to("{\"type\":\"watch_presence\"}\n{\"type\":\"watch_presence\"}\n", 2));
  // The two answers are joined because the check asks only that the current presence is in one of
  // them, not in which.
  std::string line = lines[0] + "|" + lines[1];
  EXPECT_NE(line.find(R"("type":"presence","presence":{"entries":[],"warnings":[])"), std::string::npos) << line;
  EXPECT_NE(line.find('|'), std::string::npos);
}

TEST_F(ChannelTest, OneShotRequestsTellEveryEnding) {
  fs::path endpoint = dir_ / "p.sock";
  struct Case {
    std::string name;
    std::string line;        // what the fake pane answers; empty: it closes after reading
    bool listen = true;
    std::string expected;
  };
  // The cases follow the client's path: no connection, a connection without an answer, an error as
  // the answer, and an answer that is not JSON.
  std::vector<Case> cases = {
      {"nobody listens", "", false, "no Olva session is running in that pane"},
      {"closes unanswered", "", true, "the session closed the connection"},
      {"answers an error", R"({"olva_version":"0.1.124","type":"error","message":"busy"})", true, "the session said: busy"},
      {"speaks another protocol", "%%%", true, "This Olva build cannot read the running session."},
  };
  for (const auto& c : cases) {
    // Clears the socket file of the round before. In the first round there is nothing to remove,
    // which is not an error.
    fs::remove(endpoint);
    std::string got = run([](fs::path path, Case c) -> Task<std::string> {
      auto ex = co_await asio::this_coro::executor;
      std::optional<IpcListener> listener;
      if (c.listen) listener.emplace(listen_ipc_endpoint(path, ex).value());
      // Reads the request line before answering or closing, so the client has got its request out
      // in each case. With an empty answer the stream is simply destroyed on return, which closes
      // it.
      auto serve_one = [](IpcListener* l, std::string answer) -> Task<void> {
        auto s = co_await l->accept();
        std::string buf;
        co_await read_line(*s, buf);
        if (!answer.empty()) co_await write_text(*s, answer + "\n");
      };
      base::async::TaskSet tasks;  // after the listener its task uses
      if (listener) tasks.spawn(serve_one(&*listener, c.line));
      auto r = co_await ask_local_pane(proto::request::Describe{}, path);
      co_return r ? std::string("answered") : r.error().to_string();
    }(endpoint, c));
    // Only the start is compared, so an error may add detail after the expected words.
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
  }
}

// A quit that says the pane was replaced sets the hand-over flag the command layer passed in, even
// when the pane then refuses it; a plain quit leaves it off.
TEST_F(ChannelTest, AReplacingQuitSetsTheHandOverFlagItWasGiven) {
  // Atomic because the server sets it from the runtime's threads. It must outlive both runs, as
  // each pane holds only its address.
  std::atomic<bool> handed_over{false};
  auto pane = [&handed_over] {
    PaneHandler p = test_pane();
    p.handed_over = &handed_over;
    return p;
  };
  (void)run(answers_of(pane(), "{\"type\":\"quit\",\"reason\":null,\"replaced\":false}\n{\"type\":\"describe\"}\n"));
  // Lines are taken in order, so the answer to the describe shows that the quit before it has
  // already been handled.
  EXPECT_FALSE(handed_over.load());
  auto lines = run(answers_of(pane(), "{\"type\":\"quit\",\"reason\":\"switching\",\"replaced\":true}\n{\"type\":\"describe\"}\n"));
  // The handler stays silent on a quit, so the first line is the answer to the describe, and the
  // pane is still serving after it.
  EXPECT_NE(lines[0].find(R"("type":"folder")"), std::string::npos) << lines[0];
  EXPECT_TRUE(handed_over.load());
}

TEST_F(ChannelTest, APresenceConnectionGivesTheFirstAnswerWithinTwoSeconds) {
  fs::path endpoint = dir_ / "s" / "p.sock";
  auto report = run([](fs::path path) -> Task<std::string> {
    // Unwraps three layers: the outer result fails when the time limit passes, the inner one when
    // the connection does, and `first` may still be empty.
    auto describe = [](auto outcome) -> std::string {
      if (!outcome) return "time-out: " + outcome.error().to_string();
      if (!*outcome) return outcome->error().to_string();
      return (*outcome)->first ? std::string(proto::response_tag(*(*outcome)->first)) : std::string("none");
    };
    // Nothing has been created at the path yet, so this is the case where nobody listens.
    std::string out = describe(co_await open_presence_connection(path));
    {
      auto listener = co_await bind_pane_endpoint(path);
      if (!listener) co_return listener.error().to_string();
      base::async::TaskSet server;
      server.spawn(run_pane_server(std::move(*listener), test_pane()));
      out += " | " + describe(co_await open_presence_connection(path));
    }
    // A server that takes the connection and never answers.
    auto ex = co_await asio::this_coro::executor;
    // The socket file outlives the server that was just stopped, and it has to go before the path
    // is listened on again.
    fs::remove(path);
    // Nobody calls accept here. The system still completes the connection from the listen queue,
    // so the client connects and then waits for an answer that does not come.
    auto silent = listen_ipc_endpoint(path, ex);
    if (!silent) co_return silent.error().to_string();
    auto started = std::chrono::steady_clock::now();
    out += " | " + describe(co_await open_presence_connection(path));
    auto waited = std::chrono::steady_clock::now() - started;
    // The window from 1.9 s to 4 s leaves some slack around the limit, yet rules out both an
    // immediate failure and a second full wait.
    out += waited >= std::chrono::milliseconds(1900) && waited < std::chrono::seconds(4) ? " after 2 s" : " too soon or late";
    co_return out;
  }(endpoint));
  // In the last part the first "after 2 s" belongs to the error text and the second was added by
  // the measurement above.
  EXPECT_EQ(report, "no Olva session is running in that pane | presence | time-out: timed out after 2 s after 2 s");
}

TEST_F(ChannelTest, PaneSharedPublishesEveryChangeInOrder) {
  PaneShared<int> shared("p", 0);
  // Subscribing comes before the updates, and the starting value 0 is not delivered: the first
  // thing received is the 1.
  auto watcher = shared.subscribe();
  for (int i = 1; i <= 10; ++i) shared.update([i](int& v) { v = i; });
  for (int i = 1; i <= 10; ++i) {
    auto next = watcher.try_recv();
    ASSERT_TRUE(next.has_value());
    // Each message keeps the value as it stood at its own change. Reading begins only after all
    // ten updates, so a feed of the latest value would give 10 at once.
    EXPECT_EQ(**next, i);
  }
  // A watcher more than 64 changes behind is told it lagged rather than handed stale values.
  for (int i = 0; i < 100; ++i) shared.update([](int& v) { ++v; });
  auto lagged = watcher.try_recv();
  EXPECT_FALSE(lagged.has_value());
  // 10 from the first loop plus 100 steps. The snapshot is the current state and does not depend
  // on how far a watcher has come.
  EXPECT_EQ(shared.snapshot(), 110);
}

TEST(PaneIdentity, FromEnvironment) {
  // The fallback identity carries this process's id. It is expected wherever a pane or
  // conversation is named, and also when no variable holds anything.
  std::string local = "local-" + std::to_string(::getpid());
  struct Case {
    const char* pane_id;
    const char* conversation;
    const char* terminal;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"p7", nullptr, "t1", local},   // a nested console never takes the pane's id
      {nullptr, "c1", "t1", local},
      {"", "", nullptr, local},       // empty counts as unset
      {nullptr, nullptr, "t1", "t1"},  // inside a pane's terminal
  };
  for (const auto& c : cases) {
    // Keeps two inputs apart: null leaves the variable unset, while an empty string sets it to
    // nothing.
    auto value = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    base::testing::ScopedEnv pane("OLVA_PANE_ID", value(c.pane_id)),
        conversation("OLVA_CONVERSATION", value(c.conversation)), terminal("WX_TERMINAL_ID", value(c.terminal));
    EXPECT_EQ(pane_identity_from_env(), c.expected);
  }
}

TEST(SocketAddress, LongPathsUseTheHashedStandIn) {
  fs::path short_path = "/tmp/x/p.sock";
  // A path that fits into a socket address is used unchanged.
  EXPECT_EQ(*base::pipe_name_for_path(short_path), short_path);
  // 5 + 120 + 7 makes 132 characters, more than the 108 bytes Linux has for a socket path.
  fs::path long_path = "/tmp/" + std::string(120, 'a') + "/p.sock";
  auto standin = *base::pipe_name_for_path(long_path);
  EXPECT_EQ(standin.extension(), ".sock");
  EXPECT_EQ(standin.stem().string().size(), 32u);
  EXPECT_EQ(standin.parent_path().filename(), "olva");
  // The same path must give the same name each time, or two sides working it out separately would
  // not meet.
  EXPECT_EQ(*base::pipe_name_for_path(long_path), standin);
}

}  // namespace
}  // namespace olva::core::pane
