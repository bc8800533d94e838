#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <functional>

#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "base/testing/temp.h"
#include "core/pane/channel/reconnect.h"
#include "core/pane/channel/serve.h"

namespace olva::core::pane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace proto = protocol;
using base::async::Task;

/// A server line: the greeting keys, then the answer's own (`body` is a JSON object).
std::string line(const std::string& body, bool folder_replies = true) {
  return std::string(R"({"olva_version":"0.1.124","resource_health":false,"folder_replies":)") +
         (folder_replies ? "true" : "false") + "," + body.substr(1) + "\n";
}

/// The scripted pane at the other end of a socket pair.
struct Peer {
  IpcStream stream;
  std::string buffer;
  Task<std::string> read() {
    boost::system::error_code ec;
    auto n = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), '\n',
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return "<" + ec.message() + ">";
    std::string out = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    co_return out;
  }
  Task<void> write(std::string text) {
    boost::system::error_code ec;
    co_await asio::async_write(stream, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  }
};

class LinkSessionTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return runtime_.block_on(base::async::with_timeout(std::chrono::seconds(10), std::move(task))).value();
  }
  base::async::Runtime runtime_{2};
};

Task<PaneSnapshot> until(PaneWatcher& watcher, std::function<bool(const PaneState&)> ok) {
  for (;;) {
    PaneSnapshot now = *watcher.borrow_and_update();
    if (ok(*now)) co_return now;
    if (!co_await watcher.changed()) co_return now;
  }
}

/// Reads everything a scripted server wrote, one outcome per read: the answer's tag, "end", or
/// the error's text.
Task<std::string> read_all(std::string script) {
  auto ex = co_await asio::this_coro::executor;
  IpcStream a(ex), b(ex);
  asio::local::connect_pair(a, b);
  Peer peer{std::move(b), {}};
  co_await peer.write(std::move(script));
  peer.stream.close();
  LinkConnection link(std::move(a));
  std::string out;
  for (;;) {
    auto r = co_await read_link_response(link);
    if (!out.empty()) out += " | ";
    if (!r) co_return out + r.error().to_string();
    if (!*r) co_return out + "end";
    out += std::string(proto::response_tag(**r));
  }
}

TEST_F(LinkSessionTest, TheLineReaderSkipsBlankLinesAndPassesOverUnknownUpdates) {
  struct Case {
    std::string name, script, expected;
  };
  const std::string ok = line(R"({"type":"ok"})");
  std::vector<Case> cases = {
      {"lines ending in CR LF, blank lines between", line(R"({"type":"ok"})").insert(ok.size() - 1, "\r") + "\n  \t\r\n" + ok,
       "ok | ok | end"},
      {"an update of an unknown kind is passed over",
       ok + R"({"type":"update","update":{"Teleported":{"to":"mars"}}})" "\n" + ok, "ok | ok | end"},
      {"a first line of greeting keys alone has no type", R"({"olva_version":"0.1.124"})" "\n",
       "This Olva build cannot read the running session."},
      {"a first line without the greeting", R"({"type":"ok"})" "\n",
       "This Olva build cannot read the running session."},
      {"an unknown type", ok + R"({"type":"teleported"})" "\n",
       "ok | This Olva build cannot read the running session."},
      {"trailing characters after the record", ok + R"({"type":"ok"} x)" "\n",
       "ok | This Olva build cannot read the running session."},
      {"the connection ends inside a record", ok + R"({"type":"error","mess)",
       "ok | The connection ended before the session finished its reply"},
      {"a last line without its line feed still counts", ok + R"({"type":"ok"})", "ok | ok | end"},
      {"bytes that are not UTF-8", ok + "{\"type\":\"error\",\"message\":\"\xff\"}\n", "ok | stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    std::string got = run(read_all(c.script));
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
  }
  // A read after the end once hung now and then (the socket was asked again after it had ended).
  for (int i = 0; i < 100; ++i) {
    std::string got = run(read_all(ok + R"({"type":"ok"})"));
    ASSERT_EQ(got, "ok | ok | end") << i;
  }
  // The unknown type is named with its position.
  std::string got = run(read_all(ok + R"({"type":"teleported"})" "\n"));
  EXPECT_NE(got.find("teleported"), std::string::npos) << got;
  EXPECT_NE(got.find(" at line 1 column "), std::string::npos) << got;
}

TEST(PaneSessionErrorTest, RelayFailuresAreToldApart) {
  struct Case {
    std::string failure, expected;
  };
  std::vector<Case> cases = {
      {"olva: olva: Olva socket is not running: no such file\n", "no Olva session is running in that pane"},
      {"starting\r\nolva: Olva socket is not running: gone", "no Olva session is running in that pane"},
      {"Olva socket is not running", "box: the connection to the session was cut (Olva socket is not running)"},
      {"ssh: connect refused\n", "box: the connection to the session was cut (ssh: connect refused\n)"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_connect_failure("box", c.failure).to_string(), c.expected) << c.failure;
}

/// What a rig's session runs with, kept alive by the session task itself.
struct RigSession {
  IpcStream stream;
  LinkSessionInputs inputs;
  PaneState state;
  PanePublisher publisher;
  base::async::mpsc::Receiver<LinkCommand> commands;
  std::shared_ptr<std::optional<std::string>> outcome;
};

Task<void> run_rig_session(std::shared_ptr<RigSession> rig) {
  LinkConnection link(std::move(rig->stream));
  LinkCarry carry;
  auto r = co_await serve_link_session(link, rig->inputs, rig->state, rig->publisher, rig->commands, carry);
  *rig->outcome = r ? std::string("clean") : r.error().to_string();
}

/// A session on one end of a socket pair, its record published on `watcher`.
struct SessionRig {
  Peer peer;
  PaneWatcher watcher;
  base::async::mpsc::Sender<LinkCommand> commands;
  std::shared_ptr<std::optional<std::string>> outcome = std::make_shared<std::optional<std::string>>();
  base::async::TaskSet tasks;  // last: the session ends before the rest of the rig

  static std::unique_ptr<SessionRig> start(base::async::Executor ex, LinkSessionInputs inputs) {
    IpcStream a(ex), b(ex);
    asio::local::connect_pair(a, b);
    auto watch = base::async::watch::channel<PaneSnapshot>(std::make_shared<const PaneState>());
    auto queue = base::async::mpsc::unbounded_channel<LinkCommand>();
    auto rig = std::unique_ptr<SessionRig>(new SessionRig{Peer{std::move(b), {}}, std::move(watch.second),
                                                          std::move(queue.first),
                                                          std::make_shared<std::optional<std::string>>(), {}});
    auto session = std::make_shared<RigSession>(RigSession{std::move(a), std::move(inputs), PaneState{},
                                                           std::move(watch.first), std::move(queue.second), rig->outcome});
    rig->tasks.spawn(run_rig_session(std::move(session)));
    return rig;
  }

  void send(proto::Request request, std::optional<PreviewReply> answer = std::nullopt) {
    ASSERT_TRUE(commands.try_send(LinkCommand{LinkCommand::Send{std::move(answer), std::move(request)}}).has_value());
  }
};

std::string preview_of(const std::string& selected) {
  return R"({"type":"file_preview","result":{"Ok":{"root":"/r","entries":[],"selected":{"path":")" + selected +
         R"(","name":"n","external_target":null,"size":1,"body":{"kind":"deferred"}},"show_hidden":false,"closed":false}}})";
}

TEST_F(LinkSessionTest, PreviewAnswersGoToTheirWaitersAndTheRestIsApplied) {
  auto report = run([]() -> Task<std::string> {
    std::string out;
    auto rigp = SessionRig::start(co_await asio::this_coro::executor, LinkSessionInputs{});
    auto& rig = *rigp;
    out += co_await rig.peer.read() + "\n";  // the watch
    co_await rig.peer.write(line(R"({"type":"files","state":{"root":"/r","entries":[],"selected":null,"show_hidden":false,"closed":false}})"));
    co_await until(rig.watcher, [](const PaneState& s) { return s.files.has_value() && s.connected; });

    auto ch1 = base::async::oneshot::channel<PreviewAnswer>();
    auto& tx1 = ch1.first;
    auto& rx1 = ch1.second;
    auto ch2 = base::async::oneshot::channel<PreviewAnswer>();
    auto& tx2 = ch2.first;
    auto& rx2 = ch2.second;
    rig.send(proto::request::PreviewFile{"/r/a", {}}, std::move(tx1));
    rig.send(proto::request::PreviewFile{"/r/b", {}}, std::move(tx2));
    out += co_await rig.peer.read() + "\n";
    out += co_await rig.peer.read() + "\n";
    auto busy = co_await until(rig.watcher, [](const PaneState& s) { return s.busy.has_value(); });
    out += "busy " + *busy->busy + "\n";
    co_await rig.peer.write(line(preview_of("a")) + line(preview_of("b")));
    auto a1 = co_await rx1.recv();
    auto a2 = co_await rx2.recv();
    out += std::string("answers ") + (a1 && *a1 ? "ok" : "?") + " " + (a2 && *a2 ? "ok" : "?") + "\n";
    auto shown = co_await until(rig.watcher, [](const PaneState& s) { return s.files && s.files->selected; });
    out += "shown " + shown->files->selected->path + " busy " + (shown->busy ? *shown->busy : "none") + "\n";

    // A failed preview reaches its waiter and leaves no problem; one nobody waits for is shown.
    auto ch3 = base::async::oneshot::channel<PreviewAnswer>();
    auto& tx3 = ch3.first;
    auto& rx3 = ch3.second;
    rig.send(proto::request::PreviewFile{"/r/c", {}}, std::move(tx3));
    co_await rig.peer.read();
    co_await rig.peer.write(line(R"({"type":"file_preview","result":{"Err":"gone"}})"));
    auto a3 = co_await rx3.recv();
    out += "failed " + (a3 && !*a3 ? a3->error().message : std::string("?")) + "\n";
    co_await rig.peer.write(line(R"({"type":"file_preview","result":{"Err":"nope"}})"));
    auto problem = co_await until(rig.watcher, [](const PaneState& s) { return s.problem.has_value(); });
    out += "problem " + *problem->problem + "\n";

    // An older request that does not follow the window is not sent: its waiter sees the channel close.
    auto ch4 = base::async::oneshot::channel<PreviewAnswer>();
    auto& tx4 = ch4.first;
    auto& rx4 = ch4.second;
    rig.send(proto::request::Older{5, 10}, std::move(tx4));
    auto a4 = co_await rx4.recv();
    out += std::string("older ") + (a4 ? "answered" : "closed") + "\n";

    // A gap ends the session so that the link starts over.
    co_await rig.peer.write(line(R"({"type":"update","update":{"Frame":{"index":7,"frame":{"Thought":{"text":"t"}}}}})"));
    auto closed = co_await rig.peer.read();
    out += "then " + closed + " " + rig.outcome->value_or("running");
    co_return out;
  }());
  EXPECT_EQ(report,
            R"({"type":"watch","window":{"type":"newest","count":80}})" "\n"
            R"({"type":"preview_file","path":"/r/a"})" "\n"
            R"({"type":"preview_file","path":"/r/b"})" "\n"
            "busy /r/b\n"
            "answers ok ok\n"
            "shown b busy none\n"
            "failed gone\n"
            "problem nope\n"
            "older closed\n"
            "then <End of file> the session said: Conversation updates arrived with a gap. Reconnecting…");
}

TEST_F(LinkSessionTest, ASideLinkAsksForTheSideConversationAndOutlivesItsRestart) {
  auto report = run([]() -> Task<std::string> {
    LinkSessionInputs inputs;
    inputs.side = true;
    auto ex = co_await asio::this_coro::executor;
    auto rigp = SessionRig::start(ex, inputs);
    auto& rig = *rigp;
    std::string out = co_await rig.peer.read() + "\n";
    co_await rig.peer.write(line(R"({"type":"update","update":"Closing"})") +
                            line(R"({"type":"update","update":{"Closed":{"reason":"restarted"}}})") +
                            line(R"({"type":"update","update":{"Notice":{"message":"hi"}}})"));
    auto seen = co_await until(rig.watcher, [](const PaneState& s) { return s.notice.has_value(); });
    out += std::string("closing ") + (seen->closing ? "yes" : "no") + " problem " + seen->problem.value_or("none") + "\n";
    rig.peer.stream.close();
    for (int i = 0; i < 100 && !rig.outcome->has_value(); ++i) co_await base::async::sleep(std::chrono::milliseconds(10));
    out += rig.outcome->value_or("running");
    co_return out;
  }());
  EXPECT_EQ(report, R"({"type":"btw"})" "\nclosing no problem none\nclean");
}

TEST_F(LinkSessionTest, TheUpkeepTickAsksForResourceHealthOnlyWhenTheSettingAndTheMachineAgree) {
  struct Case {
    const char* machine;
    bool warnings;
    std::optional<std::string> actions_machine;
    bool asks;
  };
  // Names no earlier run of this test has put in the process-wide health table.
  static int runs = 0;
  const std::string n = std::to_string(++runs);
  const std::string on = "upkeep-on-" + n, off = "upkeep-off-" + n, elsewhere = "upkeep-elsewhere-" + n;
  const Case cases[] = {
      {on.c_str(), true, on, true},
      {off.c_str(), false, off, false},
      {elsewhere.c_str(), true, "another", false},
  };
  for (const auto& c : cases) {
    auto scenario = [&c]() -> Task<std::string> {
      LinkSessionInputs inputs;
      inputs.machine = c.machine;
      inputs.keep_health = true;
      inputs.upkeep_period = std::chrono::milliseconds(20);
      bool warnings = c.warnings;
      std::optional<std::string> actions = c.actions_machine;
      inputs.upkeep.machine_warnings_on = [warnings] { return warnings; };
      inputs.upkeep.current_actions_machine = [actions] { return actions; };
      auto ex = co_await asio::this_coro::executor;
      auto rigp = SessionRig::start(ex, inputs);
      auto& rig = *rigp;
      std::string out = co_await rig.peer.read();  // the watch
      const std::string greeting = R"({"olva_version":"0.1.124","resource_health":true,"folder_replies":true,)";
      co_await rig.peer.write(greeting + R"("type":"update","update":{"Notice":{"message":"hi"}}})" "\n");
      // Several ticks pass; a machine is asked once a minute however many ticks there are.
      co_await base::async::sleep(std::chrono::milliseconds(200));
      co_await rig.peer.write(greeting + R"("type":"update","update":{"Notice":{"message":"mark"}}})" "\n");
      const std::string reading = R"("type":"resource_health","reading":{"memory":"LowAvailable","disk_low":true}})";
      co_await rig.peer.write(greeting + reading + "\n" + greeting + reading + "\n");
      co_await until(rig.watcher, [](const PaneState& s) { return s.notice == "mark"; });
      for (int i = 0; i < 100 && !machine_health(std::string(c.machine)).level; ++i)
        co_await base::async::sleep(std::chrono::milliseconds(10));
      rig.peer.stream.shutdown(IpcStream::shutdown_send);
      for (;;) {
        std::string next = co_await rig.peer.read();
        if (next.starts_with("<")) break;
        out += " " + next;
      }
      co_return out;
    };
    auto report = run(scenario());
    std::string expected = R"({"type":"watch","window":{"type":"newest","count":80}})";
    if (c.asks) expected += R"( {"type":"resource_health"})";
    EXPECT_EQ(report, expected) << c.machine;
    // Readings are kept whoever asked for them.
    auto health = machine_health(std::string(c.machine));
    EXPECT_EQ(health.level, std::optional<std::uint8_t>(3)) << c.machine;
    EXPECT_EQ(health.last_request.has_value(), c.asks) << c.machine;
  }
}

/// Answers watch with a short history and describe with the pane's summary.
class HistoryHandler : public PaneRequestHandler {
 public:
  Task<Handled> handle(proto::Request request, Outgoing out) override {
    if (std::holds_alternative<proto::request::Watch>(request)) {
      proto::Summary summary;
      summary.id = "p";
      summary.cwd = "/w";
      out.send(proto::response::Attached{summary});
      proto::response::History h;
      h.frames.push_back(proto::frame::Thought{"one"});
      h.frames.push_back(proto::frame::Thought{"two"});
      h.total = 5;
      out.send(std::move(h));
    } else if (std::holds_alternative<proto::request::Jobs>(request)) {
      out.send(proto::response::Update{proto::Update{proto::update::Notice{"jobs asked"}}});
    }
    co_return Handled{};
  }
};

TEST_F(LinkSessionTest, TheLinkPublishesWhatAServedPaneSends) {
  base::testing::TempDir temp("pane-link");
  const fs::path& dir = temp.path();
  auto report = run([](fs::path endpoint) -> Task<std::string> {
    auto listener = co_await bind_pane_endpoint(endpoint);
    if (!listener) co_return listener.error().to_string();
    base::async::TaskSet server;
    server.spawn(run_pane_server(std::move(*listener),
                                 PaneHandler{proto::PaneKind::chat, "p", std::make_shared<HistoryHandler>()}));
    PaneLinkOptions options;
    options.pane_id = "p";
    options.endpoint = endpoint;
    auto handle = start_pane_link(std::move(options));
    auto first = co_await until(handle->state, [](const PaneState& s) { return s.frames.size() == 2; });
    std::string out = std::string(first->connected ? "connected" : "not connected") + " version " +
                      first->server_version.value_or("?") + " window " + std::to_string(first->first_frame) + "/" +
                      std::to_string(first->total_frames) + " cwd " + (first->session ? first->session->cwd : "?");
    (void)handle->commands.try_send(LinkCommand{LinkCommand::Send{std::nullopt, proto::request::Jobs{}}});
    auto noticed = co_await until(handle->state, [](const PaneState& s) { return s.notice.has_value(); });
    out += " notice " + *noticed->notice;
    co_return out;
  }(dir / "s" / "p.sock"));
  EXPECT_EQ(report, "connected version 0.1.124 window 3/5 cwd /w notice jobs asked");
}

/// Owns a session and everything it lends its sources (the link, the command queue), in its frame.
Task<void> own_a_session(IpcStream stream) {
  LinkConnection link(std::move(stream));
  LinkSessionInputs inputs;
  inputs.keep_health = true;
  inputs.upkeep_period = std::chrono::milliseconds(2);  // the tick source runs too
  PaneState state;
  auto [publisher, watcher] = base::async::watch::channel<PaneSnapshot>(std::make_shared<const PaneState>());
  auto [commands_tx, commands] = base::async::mpsc::unbounded_channel<LinkCommand>();
  LinkCarry carry;
  (void)co_await serve_link_session(link, inputs, state, publisher, commands, carry);
}

TEST_F(LinkSessionTest, CancellingTheSessionsOwnerEndsItsSourcesBeforeItsFrameGoes) {
  // The owner is cancelled while the sources wait on its link and its command queue. The peer then
  // writes and closes: a source still running would read into the freed link (ASan sees it).
  auto report = run([]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    IpcStream a(ex), b(ex);
    asio::local::connect_pair(a, b);
    Peer peer{std::move(b), {}};
    auto ended = co_await base::async::with_timeout(std::chrono::milliseconds(30), own_a_session(std::move(a)));
    std::string out = ended ? std::string("ended") : ended.error().to_string();
    out += " | " + co_await peer.read();  // the session's first request reached the peer
    co_await peer.write(line(R"({"type":"update","update":{"Notice":{"message":"late"}}})"));
    peer.stream.close();
    co_await base::async::sleep(std::chrono::milliseconds(20));
    co_return out;
  }());
  EXPECT_EQ(report, R"(timed out after 30 ms | {"type":"watch","window":{"type":"newest","count":80}})");
}

}  // namespace
}  // namespace olva::core::pane
