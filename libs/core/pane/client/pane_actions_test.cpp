/*
 * Runs pane actions against a fake pane that listens on a real local socket, and compares text. An
 * action leaves traces in two places: request lines that reach the fake pane, and commands put on
 * the client's queue, which the fixture reads in place of a link. The tests publish a state, act,
 * and then check the result, the queue and the lines seen, so they show which route an action took
 * as well as its outcome.
 */
#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <functional>
#include <mutex>

#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "base/testing/temp.h"
#include "core/pane/client/pane_actions.h"
#include "core/pane/protocol/request_lines.h"

namespace olva::core::pane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace proto = protocol;
namespace req = protocol::request;
using base::async::Task;

/// A small pane: answers each request line with what `answer` gives (a JSON object), with the
/// greeting keys in front, and keeps every line it was sent.
struct FakePane {
  // Guards the lines, which the serving coroutine appends on a runtime thread while the test reads
  // them.
  std::mutex mutex;
  std::vector<std::string> lines;
  std::function<std::string(const std::string&)> answer;

  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// Serves one connection until reading fails, which is also how it ends when the client hangs up.
Task<void> serve_connection(IpcStream stream, std::shared_ptr<FakePane> pane) {
  std::string buffer;
  for (;;) {
    boost::system::error_code ec;
    auto n = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), '\n',
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The count includes the newline, which is left out here. Only the counted bytes are erased
    // below, since the buffer may already hold part of the next request.
    std::string request = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    std::string body;
    {
      // The lock is still held while the answer is made, so an answer function must not call
      // seen(), which would wait on the same mutex.
      std::lock_guard lock(pane->mutex);
      pane->lines.push_back(request);
      body = pane->answer(request);
    }
    // Dropping the body's opening brace joins the two objects: {"type":"ok"} ends up as
    // ,"type":"ok"} behind the greeting. A body therefore needs at least one key.
    std::string out = R"({"olva_version":"0.1.124","resource_health":false,"folder_replies":true,)" + body.substr(1) + "\n";
    co_await asio::async_write(stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Each connection gets its own task, so one that stays open does not keep the next from being
// accepted. The loop ends when accepting fails.
Task<void> serve_fake(std::shared_ptr<IpcListener> listener, std::shared_ptr<FakePane> pane) {
  co_await base::async::with_task_scope([&](base::async::TaskScope& connections) -> Task<void> {
    for (;;) {
      auto stream = co_await listener->accept();
      if (!stream) co_return;
      connections.spawn(serve_connection(std::move(*stream), pane));
    }
  });
}

proto::FileEntry entry(std::string path, bool expanded) {
  proto::FileEntry e;
  e.path = std::move(path);
  e.expanded = expanded;
  return e;
}

/// A pane client whose record and link the test plays: it publishes the record and reads the
/// commands the actions push.
class PaneActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pane_ = std::make_shared<FakePane>();
    pane_->answer = [](const std::string&) { return std::string(R"({"type":"ok"})"); };
    // Listening starts before the client is made, so the endpoint exists by the time of the first
    // exchange.
    auto listener = listen_ipc_endpoint(dir_ / "p.sock", runtime_.executor());
    ASSERT_TRUE(listener.has_value());
    runtime_.spawn(serve_fake(std::make_shared<IpcListener>(std::move(*listener)), pane_));

    client_ = std::make_unique<PaneClient>("p", dir_ / "p.sock");
    // The replica starts with an empty state, not a null one; show() replaces it.
    auto [publisher, watcher] = base::async::watch::channel<PaneSnapshot>(std::make_shared<const PaneState>());
    publisher_.emplace(std::move(publisher));
    client_->replica = std::move(watcher);
    // Unbounded, so a push fails only because the receiver has gone and not for lack of room.
    auto [tx, rx] = base::async::mpsc::unbounded_channel<LinkCommand>();
    client_->commands = std::move(tx);
    commands_.emplace(std::move(rx));

    // A fixed identity, so the author in the sent lines can be compared literally.
    services_.local_author = [] { return base::Result<proto::MessageAuthor>(proto::MessageAuthor{"me", "Me", std::nullopt}); };
  }

  void show(PaneState state) { publisher_->send(std::make_shared<const PaneState>(std::move(state))); }

  /// A files pane at /r with a selected file and a few expanded folders.
  void show_files(std::string selected = "r/a/f") {
    PaneState state;
    proto::FilesState files;
    files.root = "/r";
    files.location = 9;
    // Expanded and closed folders are mixed, so a rename has to pick the right ones: "a" and "a/x"
    // move, "c" stays and "d" must not turn up.
    files.entries = {entry("a", true), entry("a/x", true), entry("c", true), entry("d", false)};
    proto::FilePreview preview;
    preview.path = std::move(selected);
    files.selected = std::move(preview);
    state.files = std::move(files);
    show(std::move(state));
  }

  // Runs one action to its end and folds the three possible outcomes into one text: "timed out",
  // "failed: " with the message, or the answer as JSON.
  std::string act(proto::Request request) {
    // The action's outcome is kept apart from the time limit (with_timeout would take a failed
    // action for its own result).
    std::optional<base::Result<proto::Response>> outcome;
    // The coroutine takes the action and the place for its result as parameters and captures
    // nothing, so its frame holds all it needs.
    auto whole = [](Task<base::Result<proto::Response>> action,
                    std::optional<base::Result<proto::Response>>& out) -> Task<void> {
      out.emplace(co_await std::move(action));
    };
    auto r = runtime_.block_on(base::async::with_timeout(
        std::chrono::seconds(10), whole(perform_pane_action(*client_, std::move(request), services_), outcome)));
    if (!r) return "timed out";
    // Within the time limit the wrapper has always filled the outcome, so only the action's own
    // result is left to test.
    if (!*outcome) return "failed: " + outcome->error().to_string();
    return proto::write_response(**outcome);
  }

  /// The commands pushed so far, one text each.
  std::vector<std::string> pushed() {
    std::vector<std::string> out;
    // Takes what is queued without waiting, which is enough because the actions push before they
    // finish. The queue is emptied, so a later call shows only newer commands.
    while (auto c = commands_->try_recv()) {
      if (auto* s = std::get_if<LinkCommand::Send>(&c->what)) {
        std::string line = proto::write_request_line(s->request).value();
        // "ask" marks a command that wants an answer. The written line ends in a newline, which is
        // cut off.
        out.push_back((s->answer ? "ask " : "send ") + line.substr(0, line.size() - 1));
      } else if (auto* b = std::get_if<LinkCommand::ShowBusy>(&c->what)) {
        out.push_back("busy " + b->label + " #" + std::to_string(b->operation) + " @" + std::to_string(b->location));
      } else {
        // The get throws if the command is of yet another kind, so an unexpected one fails the
        // test instead of passing unnoticed.
        out.push_back("clear #" + std::to_string(std::get<LinkCommand::ClearBusy>(c->what).operation));
      }
    }
    return out;
  }

  // Members are destroyed in reverse order: the client and its channels go before the runtime, and
  // the folder with the socket goes last. The folder must also come first because dir_ is taken
  // from it.
  base::testing::TempDir temp_{"pane-actions"};
  fs::path dir_ = temp_.path();
  base::async::Runtime runtime_{2};
  std::shared_ptr<FakePane> pane_;
  std::unique_ptr<PaneClient> client_;
  std::optional<PanePublisher> publisher_;
  std::optional<base::async::mpsc::Receiver<LinkCommand>> commands_;
  PaneActionServices services_;
};

proto::Request files_at(std::string root, proto::Request inner) {
  req::FilesAt at;
  at.root = std::move(root);
  at.request = std::make_unique<proto::Request>(std::move(inner));
  return proto::Request{std::move(at)};
}

// Covers the rewriting, the refusals and the restart. The author given with the prompt has to be
// replaced by the local one.
TEST_F(PaneActionsTest, ASideConversationGetsItsOwnFormsWithTheLocalAuthor) {
  client_->side_conversation = true;
  req::Prompt prompt;
  prompt.text = "hi";
  prompt.author = proto::MessageAuthor{"someone", "Else", std::nullopt};
  // Has no place in the side form, so it must be missing from the line the pane sees.
  prompt.given = {1, 2};
  EXPECT_EQ(act(std::move(prompt)), R"({"type":"ok"})");
  EXPECT_EQ(act(req::SetFolder{"/x"}), "failed: This action is not available in a side conversation");
  // The side form cannot be asked for directly, only by way of an ordinary prompt.
  EXPECT_EQ(act(req::BtwPrompt{"direct", std::nullopt, {}}), "failed: This action is not available in a side conversation");
  // A restarted side conversation is asked for again once the pane confirms the clear.
  EXPECT_EQ(act(req::Clear{}), R"({"type":"ok"})");
  // Two lines for four actions: the refused ones never reach the pane.
  EXPECT_EQ(pane_->seen(), (std::vector<std::string>{
                               R"({"type":"btw_prompt","text":"hi","author":{"id":"me","name":"Me","picture":null},"attachments":[]})",
                               R"({"type":"btw_clear"})"}));
  EXPECT_EQ(pushed(), std::vector<std::string>{R"(send {"type":"btw"})"});
}

// Steering the files view must go through the queue alone, so the fake pane sees no line at all.
TEST_F(PaneActionsTest, ViewSteeringBecomesLinkCommands) {
  show_files();
  // The wrapper with the root is kept in the queued command.
  EXPECT_EQ(act(files_at("/r", req::ToggleDirectory{"a"})), R"({"type":"ok"})");
  EXPECT_EQ(act(req::SelectFile{"a/f"}), R"({"type":"ok"})");
  // The client shows /r, so a selection in another folder succeeds without a command: five actions
  // leave four commands below.
  EXPECT_EQ(act(files_at("/elsewhere", req::SelectFile{"a/f"})), R"({"type":"ok"})");
  // An absolute path is sent as it is, whereas the relative "a/f" above is joined to /r.
  EXPECT_EQ(act(req::LoadFilePreview{"/abs/f"}), R"({"type":"ok"})");
  EXPECT_EQ(act(req::ClearFileSelection{}), R"({"type":"ok"})");
  EXPECT_EQ(pushed(), (std::vector<std::string>{
                          R"(send {"type":"files_at","root":"/r","request":{"type":"toggle_directory","path":"a"}})",
                          R"(send {"type":"preview_file","path":"/r/a/f"})",
                          R"(send {"type":"load_file_preview","path":"/abs/f"})",
                          R"(send {"type":"preview_file","path":null})"}));
  EXPECT_TRUE(pane_->seen().empty());
  commands_.reset();  // the link is gone
  // With the receiver destroyed the push fails, and the action reports that instead of ok.
  EXPECT_EQ(act(req::RevealFile{"a"}), "failed: The files connection closed");
}

TEST_F(PaneActionsTest, ANavigationIsAnnouncedAndWithdrawnWhenItFails) {
  show_files();
  pane_->answer = [](const std::string& line) {
    return line.find("bad") != std::string::npos ? std::string(R"({"type":"error","message":"no such folder"})")
                                                 : std::string(R"({"type":"ok"})");
  };
  // Drawing a number uses it up, so the next action gets this value plus one. The start is not
  // fixed, as other tests in the process may have drawn numbers before.
  std::uint64_t first = next_navigation_sequence() + 1;
  EXPECT_EQ(act(req::NavigateFiles{"bad"}), "failed: no such folder");
  EXPECT_EQ(act(req::NavigateFiles{"good"}), R"({"type":"ok"})");
  auto n = [](std::uint64_t v) { return std::to_string(v); };
  // The failed navigation is announced and then cleared under the same number. The good one is
  // only announced, and @9 is the location set in show_files.
  EXPECT_EQ(pushed(), (std::vector<std::string>{"busy /r/bad #" + n(first) + " @9", "clear #" + n(first),
                                                "busy /r/good #" + n(first + 1) + " @9"}));
  // The pane gets the request as it was made.
  EXPECT_EQ(pane_->seen().front(), R"({"type":"navigate_files","path":"bad"})");
}

// After a rename, delete or creation the client asks the pane to describe its files and then reads
// a selection again. The cases tell apart a path computed by the client and one taken from the
// pane.
TEST_F(PaneActionsTest, EntryChangesPutTheSelectionBack) {
  show_files("a/f");
  std::string describe_answer;
  pane_->answer = [&describe_answer](const std::string& line) {
    // The change itself is answered with ok and only the describe request gets the case's text, so
    // both exchanges of one action can differ.
    if (line.find("describe") != std::string::npos) return describe_answer;
    return std::string(R"({"type":"ok"})");
  };
  // Builds a describe answer with the given selection; empty text stands for none.
  auto attached = [](const std::string& selected) {
    std::string sel = selected.empty() ? "null"
                                       : R"({"path":")" + selected + R"(","name":"n","external_target":null,"size":0,"body":{"kind":"deferred"}})";
    return R"({"type":"files_attached","files":{"id":"p","cwd":"/r","state":{"root":"/r","entries":[],"selected":)" + sel +
           R"(,"show_hidden":false,"closed":false}}})";
  };
  struct Case {
    std::string name;
    proto::Request request;
    std::string described;  // the describe answer
    std::string expected;   // the action's result
    std::vector<std::string> commands;
  };
  std::vector<Case> cases;
  // The pane claims "zzz" is selected, a path that must not show up: the client's own result,
  // "a/f" moved to "b/f", wins. The folders come before the preview.
  cases.push_back({"a rename moves the selection and the expanded folders", req::RenameEntry{"a", "b"}, attached("zzz"),
                   R"({"type":"ok"})",
                   {R"(send {"type":"files_at","root":"/r","request":{"type":"browse_files","expanded":["b","b/x","c"]}})",
                    R"(send {"type":"preview_file","path":"/r/b/f"})"}});
  // "a/f" lies inside "a", so nothing is left to select and the preview is cleared, again despite
  // "zzz".
  cases.push_back({"deleting the selection's folder clears the preview", req::DeleteEntry{"a", false}, attached("zzz"),
                   R"({"type":"ok"})", {R"(send {"type":"preview_file","path":null})"}});
  cases.push_back({"deleting another file keeps the selection", req::DeleteEntry{"d", false}, attached("zzz"),
                   R"({"type":"ok"})", {R"(send {"type":"preview_file","path":"/r/a/f"})"}});
  // Here the client computes nothing, so the pane's selection is used.
  cases.push_back({"a created entry shows what the pane selected", req::CreateEntry{"new.md", proto::EntryKind::file, {}},
                   attached("new.md"), R"({"type":"ok"})", {R"(send {"type":"preview_file","path":"/r/new.md"})"}});
  // An ok without the files state gives no root to read from, so the action fails and queues
  // nothing.
  cases.push_back({"a describe without the files state", req::CreateEntry{"n2", proto::EntryKind::file, {}},
                   R"({"type":"ok"})", "failed: The pane did not return its file selection", {}});
  // The published state is not changed between cases, so each one starts again with "a/f" selected
  // in /r.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    describe_answer = c.described;
    EXPECT_EQ(act(std::move(c.request)), c.expected);
    EXPECT_EQ(pushed(), c.commands);
  }
}

// The same error answer is handed back whole for a sync and becomes a failure for another request.
TEST_F(PaneActionsTest, SyncAnswersComeBackAsTheyAre) {
  pane_->answer = [](const std::string&) { return std::string(R"({"type":"error","message":"stale"})"); };
  EXPECT_EQ(act(req::SyncFile{"f", std::nullopt, std::nullopt}), R"({"type":"error","message":"stale"})");
  EXPECT_EQ(act(req::Jobs{}), "failed: stale");
}

// The two possible routes give different folders, so the answer shows which one was taken, and the
// counter shows that the service ran once.
TEST_F(PaneActionsTest, OnlyAnUntouchedConversationIsRepointed) {
  int repoints = 0;
  services_.repoint_pane_folder = [&repoints](std::optional<std::string>, std::string,
                                              std::string folder) -> Task<base::Result<std::string>> {
    ++repoints;
    // The added slash proves that the folder reported is the one the service returned, not the one
    // asked for.
    co_return folder + "/";
  };
  pane_->answer = [](const std::string&) { return std::string(R"({"type":"folder","folder":"asked"})"); };
  auto conversation = [](bool with_message) {
    PaneState s;
    s.session = proto::Summary{};
    s.session->status = proto::ConversationStatus::idle;
    // An offered-commands frame alone still counts as untouched; the agent frame added below does
    // not.
    s.frames.push_back(std::make_shared<const proto::LenientFrame>(proto::Frame{proto::frame::Commands{}}));
    if (with_message) s.frames.push_back(std::make_shared<const proto::LenientFrame>(proto::Frame{proto::frame::Agent{"hi", ""}}));
    return s;
  };
  show(conversation(false));
  EXPECT_EQ(act(req::SetFolder{"/new"}), R"({"type":"folder","folder":"/new/"})");
  // One agent message is enough to send the same request to the pane.
  show(conversation(true));
  EXPECT_EQ(act(req::SetFolder{"/new"}), R"({"type":"folder","folder":"asked"})");
  EXPECT_EQ(repoints, 1);
  // Only the second request arrives here; the first was settled by the service without an exchange
  // with the pane.
  EXPECT_EQ(pane_->seen(), std::vector<std::string>{R"({"type":"set_folder","folder":"/new"})"});
}

}  // namespace
}  // namespace olva::core::pane
