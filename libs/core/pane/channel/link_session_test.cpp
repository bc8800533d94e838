/*
 * Tests the client side of a pane link, from reading single answer lines up to reconnecting. Lower
 * tests script the server by hand: a Peer holds one end of a socket pair, a SessionRig runs a
 * session on the other, and `until` waits for the states that session publishes. Higher ones start
 * a whole link against a real endpoint in a temporary folder. Most scenarios gather what they see
 * into one text and compare it at the end, so the order of events is checked along with their
 * content.
 */
#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "base/testing/temp.h"
#include "core/files/kept_selection.h"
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
  // Cuts the opening brace off `body` and joins the rest to the greeting keys: {"type":"ok"}
  // becomes {"olva_version":"0.1.124","resource_health":false,"folder_replies":true,"type":"ok"}.
  // The body needs at least one key, since an empty object would leave a comma before the closing
  // brace.
  return std::string(R"({"olva_version":"0.1.124","resource_health":false,"folder_replies":)") +
         (folder_replies ? "true" : "false") + "," + body.substr(1) + "\n";
}

/// The scripted pane at the other end of a socket pair.
struct Peer {
  IpcStream stream;
  // Holds what arrived past the last line taken, so two requests that come in one piece are still
  // read one at a time.
  std::string buffer;
  Task<std::string> read() {
    boost::system::error_code ec;
    // The count includes the line feed. With "ab\ncd" buffered, n is 3: "ab" is returned, three
    // bytes go, and "cd" waits for the next read.
    auto n = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), '\n',
                                             asio::redirect_error(asio::use_awaitable, ec));
    // A failed read becomes text in angle brackets, such as "<End of file>", so that it can go
    // straight into a report. Requests are JSON objects and start with a brace, so the two cannot
    // be confused.
    if (ec) co_return "<" + ec.message() + ">";
    std::string out = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    co_return out;
  }
  // Takes the text by value so that it lives in the coroutine's frame until the write is done. The
  // error is dropped: some tests write to a session that may already have gone.
  Task<void> write(std::string text) {
    boost::system::error_code ec;
    co_await asio::async_write(stream, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  }
};

// Gives each test its own runtime and a `run` that blocks the test's thread on a coroutine. The
// ten-second limit turns a scenario that waits for a state that never comes into a failure, not a
// hang.
class LinkSessionTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return runtime_.block_on(base::async::with_timeout(std::chrono::seconds(10), std::move(task))).value();
  }
  base::async::Runtime runtime_{2};
};

// Looks at the current state before waiting, so one published before the call counts too. When the
// publisher has gone, the last state is returned although `ok` does not hold for it; the caller's
// comparison then has to catch that.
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
  // The whole script is written before anything reads it, so it must fit in the socket's buffer; a
  // longer one would wait here until the time limit.
  co_await peer.write(std::move(script));
  // Closing after the write does not take back what was sent: the reader gets every byte first and
  // the end of the stream after them.
  peer.stream.close();
  LinkConnection link(std::move(a));
  std::string out;
  for (;;) {
    // Three outcomes are nested here: the error of the read, the absence of an answer at the end
    // of the stream, and the answer. Only the last one keeps the loop going; the other two close
    // the report.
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
  // In the first case "\r" is inserted at ok.size() - 1, which is just before the line feed of an
  // equally long line. The blank lines after it hold nothing, or spaces, a tab and "\r", and must
  // leave no trace in the outcome.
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
  // Only the start is compared, because the message about an unreadable session goes on with
  // advice and with details that differ from case to case.
  for (const auto& c : cases) {
    std::string got = run(read_all(c.script));
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
  }
  // A read after the end once hung now and then (the socket was asked again after it had ended).
  for (int i = 0; i < 100; ++i) {
    // The script's last line has no line feed, so the reader has to meet the end of the stream to
    // deliver it, then answer one more read from what it remembers. Repeating this gives a hang
    // that depends on timing a chance to show.
    std::string got = run(read_all(ok + R"({"type":"ok"})"));
    ASSERT_EQ(got, "ok | ok | end") << i;
  }
  // The unknown type is named with its position.
  std::string got = run(read_all(ok + R"({"type":"teleported"})" "\n"));
  EXPECT_NE(got.find("teleported"), std::string::npos) << got;
  EXPECT_NE(got.find(" at line 1 column "), std::string::npos) << got;
  // A failure inside a variant's fields has no position: the message is shown alone.
  got = run(read_all(ok + R"({"type":"found","query":"q"})" "\n"));
  // The missing field is known only once the type has picked the variant, so the type was
  // recognised and the record is still refused.
  EXPECT_TRUE(got.ends_with(". Details: missing field `matches`")) << got;
}

TEST(PaneSessionErrorTest, RelayFailuresAreToldApart) {
  struct Case {
    std::string failure, expected;
  };
  // The first two cases need the repeated prefix stripped and the line after a CR LF looked at.
  // The third lacks the colon after "running", so it counts as a cut; the fourth shows that a cut
  // keeps the relay's text as it came, line feed included.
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
  // Moved into the link when the session starts, so this member is spent from then on while the
  // others stay in use.
  IpcStream stream;
  LinkSessionInputs inputs;
  PaneState state;
  PanePublisher publisher;
  base::async::mpsc::Receiver<LinkCommand> commands;
  // Shared with the SessionRig, so the test can read how the session ended after this object has
  // gone.
  std::shared_ptr<std::optional<std::string>> outcome;
};

// The pointer is taken by value: the coroutine's frame then owns the inputs, state, publisher and
// queue that serve_link_session is given, for as long as it runs. The outcome is stored before the
// local link is destroyed.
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
  // Empty while the session runs, then "clean" or the text of its error.
  std::shared_ptr<std::optional<std::string>> outcome = std::make_shared<std::optional<std::string>>();
  base::async::TaskSet tasks;  // last: the session ends before the rest of the rig

  // Joins two sockets, gives one to the scripted peer and the other to a session spawned on the
  // rig's tasks. The rig comes back by pointer, so its members keep their addresses while a test
  // holds references to them.
  static std::unique_ptr<SessionRig> start(base::async::Executor ex, LinkSessionInputs inputs) {
    IpcStream a(ex), b(ex);
    asio::local::connect_pair(a, b);
    // The watch starts with an empty state, so a test can look at the watcher before the session
    // has published anything.
    auto watch = base::async::watch::channel<PaneSnapshot>(std::make_shared<const PaneState>());
    auto queue = base::async::mpsc::unbounded_channel<LinkCommand>();
    // The braces follow the order in which the members are declared; a member moved or added there
    // has to be moved or added here as well.
    auto rig = std::unique_ptr<SessionRig>(new SessionRig{Peer{std::move(b), {}}, std::move(watch.second),
                                                          std::move(queue.first),
                                                          std::make_shared<std::optional<std::string>>(), {}});
    auto session = std::make_shared<RigSession>(RigSession{std::move(a), std::move(inputs), PaneState{},
                                                           std::move(watch.first), std::move(queue.second), rig->outcome});
    rig->tasks.spawn(run_rig_session(std::move(session)));
    return rig;
  }

  // Without `answer` nobody waits for the reply. The assertion can only leave this function, not
  // the calling test, so a closed queue marks the test as failed and the scenario still goes on.
  void send(proto::Request request, std::optional<PreviewReply> answer = std::nullopt) {
    ASSERT_TRUE(commands.try_send(LinkCommand{LinkCommand::Send{std::move(answer), std::move(request)}}).has_value());
  }
};

// A successful preview whose listing has `selected` as its chosen file. Its body is deferred, so
// no file content has to be made up.
std::string preview_of(const std::string& selected) {
  return R"({"type":"file_preview","result":{"Ok":{"root":"/r","entries":[],"selected":{"path":")" + selected +
         R"(","name":"n","external_target":null,"size":1,"body":{"kind":"deferred"}},"show_hidden":false,"closed":false}}})";
}

// One session is taken through five stages: previews with waiters, a failed preview with and
// without a waiter, a request that is refused before it is sent, and a gap in the frames. Each
// stage starts from the state the one before left, so their order matters.
TEST_F(LinkSessionTest, PreviewAnswersGoToTheirWaitersAndTheRestIsApplied) {
  auto report = run([]() -> Task<std::string> {
    std::string out;
    auto rigp = SessionRig::start(co_await asio::this_coro::executor, LinkSessionInputs{});
    auto& rig = *rigp;
    out += co_await rig.peer.read() + "\n";  // the watch
    co_await rig.peer.write(line(R"({"type":"files","state":{"root":"/r","entries":[],"selected":null,"show_hidden":false,"closed":false}})"));
    // The listing must be in place before the previews are asked for, since their answers are then
    // checked against the state it created.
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
    // Both requests have reached the peer by now, and the expected label is /r/b, the later of the
    // two.
    auto busy = co_await until(rig.watcher, [](const PaneState& s) { return s.busy.has_value(); });
    out += "busy " + *busy->busy + "\n";
    // Both answers travel in one write. The report expects both waiters to be served, b to be the
    // file shown, and the busy label to be gone once nothing is outstanding.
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
    // The same kind of answer as before, but no request is waiting for it, so its text has to turn
    // up as the state's problem.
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
    // Frame 7 arrives though no frame came before it. The peer sees the session hang up, and the
    // outcome carries the message about the gap.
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

// A listing of /r with a chosen `location`, the number that busy labels are tied to. `entries` is
// pasted in as it stands and must be a JSON array.
std::string listing_at(std::uint64_t location, const std::string& entries = "[]") {
  return R"({"type":"files","state":{"root":"/r","location":)" + std::to_string(location) + R"(,"entries":)" + entries +
         R"(,"selected":null,"show_hidden":false,"closed":false}})";
}

TEST_F(LinkSessionTest, BusyLabelsFollowTheListingsLocation) {
  auto report = run([]() -> Task<std::string> {
    auto rigp = SessionRig::start(co_await asio::this_coro::executor, LinkSessionInputs{});
    auto& rig = *rigp;
    (void)co_await rig.peer.read();  // the watch
    co_await rig.peer.write(line(listing_at(4)));
    co_await until(rig.watcher, [](const PaneState& s) { return s.files.has_value(); });
    // Takes the label, the number of the operation that shows it, and the listing location that
    // operation started from.
    auto busy = [&](std::string label, std::uint64_t op, std::uint64_t at) {
      (void)rig.commands.try_send(LinkCommand{LinkCommand::ShowBusy{std::move(label), op, at}});
    };
    auto clear = [&](std::uint64_t op) { (void)rig.commands.try_send(LinkCommand{LinkCommand::ClearBusy{op}}); };
    auto mark = [&](std::string) -> Task<std::string> {
      // Commands are taken in order: once a request sent after them reaches the pane, they were.
      rig.send(proto::request::Jobs{});
      (void)co_await rig.peer.read();
      // Jobs itself must put up no label, or it would cover the one being looked at; the first
      // mark, which expects "none", would show it.
      co_return (*rig.watcher.borrow())->busy.value_or("none");
    };
    std::string out;
    // The listing is at 4 and this label was meant for 3, so the state stays without one.
    busy("Opening elsewhere", 1, 3);  // another location: ignored
    out += co_await mark("m1");
    busy("Opening", 2, 4);
    clear(1);  // another operation: ignored
    out += " " + co_await mark("m2");
    clear(2);
    out += " " + co_await mark("m3");
    // A listing that moves on ends the label of the navigation that moved it.
    busy("Opening", 3, 4);
    out += " " + co_await mark("m4");
    co_await rig.peer.write(line(listing_at(5)));
    auto moved = co_await until(rig.watcher, [](const PaneState& s) { return s.files && s.files->location == 5; });
    out += " " + moved->busy.value_or("none");
    // The label of operation 3 has already gone with the move from 4 to 5; a clear that comes late
    // must change nothing.
    clear(3);
    out += " " + co_await mark("m5");
    co_return out;
  }());
  // In order: a label for the wrong location, a label left alone by another operation's clear, its
  // own clear, a new label, the move to location 5, and the late clear.
  EXPECT_EQ(report, "none Opening none Opening none none");
}

TEST_F(LinkSessionTest, AListingPushedBetweenAToggleAndItsOkKeepsTheToggle) {
  auto report = run([]() -> Task<std::string> {
    auto rigp = SessionRig::start(co_await asio::this_coro::executor, LinkSessionInputs{});
    auto& rig = *rigp;
    (void)co_await rig.peer.read();
    // The name repeats the path, which is enough here because the report shows paths only.
    auto entry = [](std::string path, const char* kind, int depth, bool expanded) {
      return R"({"path":")" + path + R"(","name":")" + path + R"(","kind":")" + kind + R"(","depth":)" +
             std::to_string(depth) + R"(,"expanded":)" + (expanded ? "true" : "false") + R"(,"encrypted":false,"todo":null})";
    };
    // Folder a is open with a/x inside it. The newer listing adds a/y, so three entries can only
    // mean that the newer one has been applied.
    const std::string folder = entry("a", "directory", 0, true), x = entry("a/x", "file", 1, false);
    const std::string open = "[" + folder + "," + x + "]";
    const std::string newer = "[" + folder + "," + x + "," + entry("a/y", "file", 1, false) + "]";
    co_await rig.peer.write(line(listing_at(0, open)));
    co_await until(rig.watcher, [](const PaneState& s) { return s.files && s.files->entries.size() == 2; });
    rig.send(proto::request::ToggleDirectory{"a"});
    std::string out = co_await rig.peer.read();
    auto shown = [](const PaneState& s) {
      std::string t;
      for (const auto& e : s.files->entries) t += e.path + (e.expanded ? "+ " : " ");
      return t;
    };
    // The folder folds before the pane has answered: one entry is left, shown as "a" without the
    // plus sign that marks an open folder.
    auto toggled = co_await until(rig.watcher, [](const PaneState& s) { return s.files->entries.size() == 1; });
    out += " | " + shown(*toggled);
    // The server's listing from before it saw the toggle, then its ok.
    co_await rig.peer.write(line(listing_at(0, newer)));
    co_await rig.peer.write(line(R"({"type":"update","update":{"Notice":{"message":"between"}}})"));
    // The notice was written after the listing, so once it shows, the listing has been dealt with.
    // The report still expects the folded folder at this point, which means the listing is being
    // held back.
    auto between = co_await until(rig.watcher, [](const PaneState& s) { return s.notice == "between"; });
    out += "| " + shown(*between);
    co_await rig.peer.write(line(R"({"type":"ok"})"));
    // The ok lets the waiting listing in as the pane sent it, with a open and both files under it.
    auto placed = co_await until(rig.watcher, [](const PaneState& s) { return s.files->entries.size() == 3; });
    out += "| " + shown(*placed);
    co_return out;
  }());
  EXPECT_EQ(report, R"({"type":"toggle_directory","path":"a"} | a | a | a+ a/x a/y )");
}

TEST_F(LinkSessionTest, TheFirstListingTakesTheKeptSelectionOfItsOwnFolderOnly) {
  struct Case {
    std::string name;
    files::KeptSelection kept;
    std::string listing;   // the state of the first `files`
    std::string expected;  // the line after the watch, then the notice
  };
  const std::string open = R"({"root":"/r","entries":[],"selected":null,"show_hidden":false,"closed":false})";
  const std::string chosen =
      R"({"root":"/r","entries":[],"selected":{"path":"/r/b","name":"b","external_target":null,"size":1,)"
      R"("body":{"kind":"deferred"}},"show_hidden":false,"closed":false})";
  const std::string jobs = R"({"type":"jobs"})";
  // The expected text is the first request after the watch, then the notice. Where it is `jobs`,
  // the listing made the session ask for nothing. Only a kept selection from the listing's own
  // root, /r, reopens its folders; the notice about a missing file comes for the other root too.
  // With "/r/sub/" nothing follows the last slash, so the notice falls back to the whole path.
  std::vector<Case> cases = {
      {"its folder, its file gone", {{}, "", "/r", "/r/a.md", {"/r/d", "/r/d/e"}}, open,
       R"({"type":"files_at","root":"/r","request":{"type":"browse_files","expanded":["/r/d","/r/d/e"]}})"
       " | a.md is no longer in this folder"},
      {"another folder", {{}, "", "/s", "/s/a.md", {"/s/d"}}, open, jobs + " | a.md is no longer in this folder"},
      {"a closed listing", {{}, "", "/r", std::nullopt, {"/r/d"}}, R"({"root":"/r","entries":[],"selected":null,"show_hidden":false,"closed":true})",
       "<End of file> | none"},
      {"nothing open, a file still selected", {{}, "", "/r", "/r/b", {}}, chosen, jobs + " | none"},
      {"a path without a name part", {{}, "", "/r", "/r/sub/", {}}, open, jobs + " | /r/sub/ is no longer in this folder"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    LinkSessionInputs inputs;
    // The kept selection is stored through a free function, not handed over in the inputs, so the
    // pane id is what connects the two. An id for each case keeps one case from picking up
    // another's selection.
    inputs.pane = "kept-" + std::to_string(i);
    c.kept.pane = inputs.pane;
    files::insert_kept_selections({c.kept});
    auto report = run([](LinkSessionInputs inputs, std::string listing) -> Task<std::string> {
      auto rigp = SessionRig::start(co_await asio::this_coro::executor, std::move(inputs));
      auto& rig = *rigp;
      (void)co_await rig.peer.read();  // the watch
      co_await rig.peer.write(line(R"({"type":"files","state":)" + listing + "}"));
      // The state is saved before the next request goes out, so the notice in the report is the
      // one that came with the listing.
      auto shown = co_await until(rig.watcher, [](const PaneState& s) { return s.files.has_value(); });
      // Whatever the listing made the session write comes before this; a closed pane ends the
      // session instead.
      if (!shown->closing) rig.send(proto::request::Jobs{});
      std::string out = co_await rig.peer.read();
      co_return out + " | " + shown->notice.value_or("none");
    }(std::move(inputs), c.listing));
    EXPECT_EQ(report, c.expected) << c.name;
  }
}

TEST_F(LinkSessionTest, ASideLinkAsksForTheSideConversationAndOutlivesItsRestart) {
  auto report = run([]() -> Task<std::string> {
    LinkSessionInputs inputs;
    // This changes the session's opening request: the peer reads `btw` where other sessions send
    // `watch`.
    inputs.side = true;
    auto ex = co_await asio::this_coro::executor;
    auto rigp = SessionRig::start(ex, inputs);
    auto& rig = *rigp;
    std::string out = co_await rig.peer.read() + "\n";
    // A closing and a restart would be news of an ending on an ordinary pane. The notice behind
    // them proves that the side session read past both, and the state must show neither a closing
    // nor a problem.
    co_await rig.peer.write(line(R"({"type":"update","update":"Closing"})") +
                            line(R"({"type":"update","update":{"Closed":{"reason":"restarted"}}})") +
                            line(R"({"type":"update","update":{"Notice":{"message":"hi"}}})"));
    auto seen = co_await until(rig.watcher, [](const PaneState& s) { return s.notice.has_value(); });
    out += std::string("closing ") + (seen->closing ? "yes" : "no") + " problem " + seen->problem.value_or("none") + "\n";
    rig.peer.stream.close();
    // Gives the session up to a second, in 100 steps of 10 ms, to notice the closed socket. The
    // end must count as "clean", not as a lost connection.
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
  // A number that grows with each run keeps the names fresh when the test is repeated within one
  // process, since health readings outlive the session.
  const std::string n = std::to_string(++runs);
  const std::string on = "upkeep-on-" + n, off = "upkeep-off-" + n, elsewhere = "upkeep-elsewhere-" + n;
  // Asking needs both the setting and a current actions machine equal to this one: the second case
  // fails the first condition, the third fails the second. The names are held by the strings
  // above, which outlive the pointers here.
  const Case cases[] = {
      {on.c_str(), true, on, true},
      {off.c_str(), false, off, false},
      {elsewhere.c_str(), true, "another", false},
  };
  for (const auto& c : cases) {
    // The closure has a name so that it, and its reference to `c`, live until `run` returns; a
    // coroutine lambda reads its captures through the closure and does not copy them into its
    // frame.
    auto scenario = [&c]() -> Task<std::string> {
      LinkSessionInputs inputs;
      inputs.machine = c.machine;
      inputs.keep_health = true;
      // At 20 ms a tick, the 200 ms pause below covers about ten of them, yet at most one request
      // may be sent.
      inputs.upkeep_period = std::chrono::milliseconds(20);
      bool warnings = c.warnings;
      std::optional<std::string> actions = c.actions_machine;
      // Captured by value, because the session runs in a task of its own and calls these whenever
      // it ticks.
      inputs.upkeep.machine_warnings_on = [warnings] { return warnings; };
      inputs.upkeep.current_actions_machine = [actions] { return actions; };
      auto ex = co_await asio::this_coro::executor;
      auto rigp = SessionRig::start(ex, inputs);
      auto& rig = *rigp;
      std::string out = co_await rig.peer.read();  // the watch
      // Written out by hand because `line` always says that resource health is unsupported, and
      // here the server has to offer it.
      const std::string greeting = R"({"olva_version":"0.1.124","resource_health":true,"folder_replies":true,)";
      co_await rig.peer.write(greeting + R"("type":"update","update":{"Notice":{"message":"hi"}}})" "\n");
      // Several ticks pass; a machine is asked once a minute however many ticks there are.
      co_await base::async::sleep(std::chrono::milliseconds(200));
      co_await rig.peer.write(greeting + R"("type":"update","update":{"Notice":{"message":"mark"}}})" "\n");
      const std::string reading = R"("type":"resource_health","reading":{"memory":"LowAvailable","disk_low":true}})";
      // The reading goes out twice, so at least one copy comes in that no request asked for, even
      // in the case that does ask.
      co_await rig.peer.write(greeting + reading + "\n" + greeting + reading + "\n");
      co_await until(rig.watcher, [](const PaneState& s) { return s.notice == "mark"; });
      for (int i = 0; i < 100 && !machine_health(std::string(c.machine)).level; ++i)
        co_await base::async::sleep(std::chrono::milliseconds(10));
      // Closes only the peer's sending half. The session sees its input end, while the requests it
      // has already written can still be read here until the stream closes.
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
    // The same level is expected in all three cases, though two of them never asked; only the time
    // of the last request tells them apart.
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
      // Two frames out of five, so the window starts at 5 - 2 = 3, and the test sees this as
      // "window 3/5".
      h.total = 5;
      out.send(std::move(h));
    } else if (std::holds_alternative<proto::request::Jobs>(request)) {
      out.send(proto::response::Update{proto::Update{proto::update::Notice{"jobs asked"}}});
    }
    co_return Handled{};
  }
};

// Runs the real server and the real link against each other over an endpoint file, with no
// scripted peer: the greeting, the history window and the summary all pass through both
// implementations.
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
    // Declared after the server's tasks, so at the end of the scenario this handle is released
    // first and the pane is still there when it goes.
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

/// A pane endpoint that counts the connections it takes. Each is closed after the first request,
/// with one answer when `answers` (the session then reached the pane), unanswered otherwise.
Task<void> count_connections(IpcListener* listener, std::shared_ptr<std::atomic<int>> count, bool answers) {
  // Each round owns its peer, so the connection closes at the end of the round, before the next
  // accept. The loop ends when the listener reports an error.
  for (;;) {
    auto stream = co_await listener->accept();
    if (!stream) co_return;
    ++*count;
    Peer peer{std::move(*stream), {}};
    (void)co_await peer.read();
    if (answers) co_await peer.write(line(R"({"type":"update","update":{"Notice":{"message":"hi"}}})"));
  }
}

Task<void> settle(std::chrono::milliseconds d) { co_await base::async::sleep(d); }

/// A counting endpoint and a link to it; the link goes first, then the endpoint.
struct LinkToCountingPane {
  explicit LinkToCountingPane(IpcListener l) : listener(std::move(l)) {}
  IpcListener listener;
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  // Declared after the listener, because its task holds a plain pointer to it: members are
  // destroyed in reverse order, so the task goes first.
  base::async::TaskSet server;
  std::shared_ptr<PaneLinkHandle> link;
};

Task<std::unique_ptr<LinkToCountingPane>> link_to_counting_pane(fs::path endpoint, bool answers) {
  // listen_ipc_endpoint does not make the folder of the path it is given, so it has to exist
  // beforehand.
  fs::create_directories(endpoint.parent_path());
  auto listener = listen_ipc_endpoint(endpoint, co_await asio::this_coro::executor);
  // An ASSERT macro would not compile here, since it uses a plain return and this is a coroutine;
  // hence the expectation and the separate exit with null.
  EXPECT_TRUE(listener.has_value());
  if (!listener) co_return nullptr;
  auto rig = std::make_unique<LinkToCountingPane>(std::move(*listener));
  // The listener's address is taken only after it has reached its final place on the heap; the
  // task keeps using it after the rig is returned.
  rig->server.spawn(count_connections(&rig->listener, rig->count, answers));
  PaneLinkOptions options;
  options.pane_id = "p";
  options.endpoint = endpoint;
  rig->link = start_pane_link(std::move(options));
  co_return rig;
}

TEST_F(LinkSessionTest, ALinkThatCannotReachThePaneWaitsForAChangeAtItsEndpoint) {
  base::testing::TempDir temp("pane-link");
  auto report = run([](fs::path endpoint) -> Task<std::string> {
    auto rig = co_await link_to_counting_pane(endpoint, false);
    if (!rig) co_return "no endpoint";
    auto& count = rig->count;
    auto shown = co_await until(rig->link->state, [](const PaneState& s) { return s.problem.has_value(); });
    std::string out = *shown->problem;
    // One attempt, then one more at once once the endpoint is watched; then nothing until the
    // endpoint changes.
    co_await settle(std::chrono::milliseconds(500));
    out += " | attempts " + std::to_string(count->load());
    ::chmod(endpoint.c_str(), 0600);
    // The chmod sets the mode the socket already has, so the event alone has to wake the link.
    // After up to two seconds for the third attempt, another 200 ms leaves room for a surplus one
    // to show.
    for (int i = 0; i < 200 && count->load() < 3; ++i) co_await settle(std::chrono::milliseconds(10));
    co_await settle(std::chrono::milliseconds(200));
    out += " | after a change " + std::to_string(count->load());
    co_return out;
  }(temp.path() / "s" / "p.sock"));
  EXPECT_EQ(report, "The pane disconnected. Reconnecting… | attempts 2 | after a change 3");
}

TEST_F(LinkSessionTest, APaneThatKeepsEndingItsSessionsTheSameWayIsTriedMoreSlowly) {
  base::testing::TempDir temp("pane-link");
  auto attempts = run([](fs::path endpoint) -> Task<int> {
    auto rig = co_await link_to_counting_pane(endpoint, true);
    if (!rig) co_return -1;
    // With these waits the connections fall at about 0, 0, 100, 300 and 700 ms, five within the
    // second. The bounds of 3 and 7 leave room for a slow or uneven machine.
    co_await settle(std::chrono::milliseconds(1000));
    co_return rig->count->load();
  }(temp.path() / "s" / "p.sock"));
  // Straight back after the first, then 100, 200 and 400 ms: a handful, not hundreds.
  EXPECT_GE(attempts, 3);
  EXPECT_LE(attempts, 7);
}

TEST(LinkBackoffTest, OnlyARepeatedReasonAfterAShortSessionWaits) {
  using namespace std::chrono_literals;
  // The arguments are why the session ended and how long it lasted; the result is the wait before
  // the next attempt. A reason not seen just before costs nothing, and repeating it costs 100 ms,
  // then 200.
  LinkBackoff b;
  EXPECT_EQ(b.after("cut", 1s), 0ms);
  EXPECT_EQ(b.after("cut", 1s), 100ms);
  EXPECT_EQ(b.after("cut", 1s), 200ms);
  EXPECT_EQ(b.after("other", 1s), 0ms);
  EXPECT_EQ(b.after("other", 1s), 100ms);
  // Doubling from 100 ms goes 200, 400, 800, 1600, 3200 and would then reach 6400, so ten more
  // rounds are enough to arrive at the 5000 ms ceiling.
  for (int i = 0; i < 10; ++i) b.after("other", 1s);
  EXPECT_EQ(b.after("other", 1s), 5000ms);
  EXPECT_EQ(b.after("other", 30s), 0ms);  // a session that lasted starts afresh
  // The long session cleared the wait but still counts as the last time this reason was seen, so
  // the next short one waits 100 ms. After reset() the reason itself is forgotten and the wait is
  // zero again.
  EXPECT_EQ(b.after("other", 1s), 100ms);
  b.reset();
  EXPECT_EQ(b.after("other", 1s), 0ms);
}

TEST_F(LinkSessionTest, AnEndpointFolderThatCannotBeMadeStopsTheLinkWithItsError) {
  base::testing::TempDir temp("pane-link");
  { std::ofstream(temp.path() / "file") << "x"; }
  auto report = run([](fs::path endpoint) -> Task<std::string> {
    PaneLinkOptions options;
    options.pane_id = "p";
    options.endpoint = endpoint;
    auto handle = start_pane_link(std::move(options));
    // The loop ends only when the link stops publishing, so getting past it shows that the link
    // gave up. One that kept retrying would run into the time limit. "file" is a regular file,
    // which is why no folder can be made below it.
    PaneSnapshot last = *handle->state.borrow_and_update();
    while (co_await handle->state.changed()) last = *handle->state.borrow_and_update();
    co_return last->problem.value_or("none");
  }(temp.path() / "file" / "s" / "p.sock"));
  EXPECT_EQ(report, "Not a directory");
}

/// Owns a session and everything it lends its sources (the link, the command queue), in its frame.
Task<void> own_a_session(IpcStream stream) {
  LinkConnection link(std::move(stream));
  LinkSessionInputs inputs;
  inputs.keep_health = true;
  inputs.upkeep_period = std::chrono::milliseconds(2);  // the tick source runs too
  PaneState state;
  // The sender is held though nothing is ever sent, so the session's command source has a queue to
  // wait on when the cancellation comes.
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
    // The time limit does the cancelling: after 30 ms, some fifteen ticks into the session, the
    // owner's coroutine is dropped together with the link and the queue in its frame.
    auto ended = co_await base::async::with_timeout(std::chrono::milliseconds(30), own_a_session(std::move(a)));
    std::string out = ended ? std::string("ended") : ended.error().to_string();
    // What the session wrote before it was cancelled is still in the socket, so the request can be
    // read after its sender has gone.
    out += " | " + co_await peer.read();  // the session's first request reached the peer
    co_await peer.write(line(R"({"type":"update","update":{"Notice":{"message":"late"}}})"));
    peer.stream.close();
    // Leaves a source that had wrongly survived enough time to wake up on the late line or the
    // close, and so to touch the freed frame while the test is still running.
    co_await base::async::sleep(std::chrono::milliseconds(20));
    co_return out;
  }());
  EXPECT_EQ(report, R"(timed out after 30 ms | {"type":"watch","window":{"type":"newest","count":80}})");
}

}  // namespace
}  // namespace olva::core::pane
