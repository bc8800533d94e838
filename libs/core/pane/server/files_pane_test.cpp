/*
 * Drives the files pane's request handling through in-memory queued connections, from the tree
 * step on its own up to a served pane that opens a real shell pane. A test builds pane state,
 * opens one or more connections, sends requests and compares the queued answers with what the
 * recording jobs or runners saw. Requests that answer later need a TaskSet given to the handler
 * first, and their answers are awaited; the others are drained as soon as serving returns.
 * Coroutine bodies run to their end inside `run`, so recorded values checked after it are final.
 */
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <sys/stat.h>

#include <fstream>

#include "base/testing/folders.h"
#include "base/testing/temp.h"
#include "core/pane/server/files_pane.h"
#include "core/pane/server/pane_kinds.h"
#include "core/pane/server/state_changes.h"
#include "core/pane/server/test_support.h"
#include "wexel/placement.h"
#include "wexel/script_run.h"

namespace olva::core::pane {
namespace {

namespace asio = boost::asio;
namespace r = protocol::request;
using base::async::Task;
using testing::QueuedConnection;

/// A tree job that records what it was given in the connection's view.
struct RecordingJob {
  // Shared pointers, because the job is copied into a std::function: every copy writes to the same
  // vectors the test reads afterwards.
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<std::size_t>> expanded_sizes = std::make_shared<std::vector<std::size_t>>();
  FilesTreeJob job() {
    return [seen = seen, sizes = expanded_sizes](protocol::Request request, const std::shared_ptr<FilesShared>&,
                                                 ClientFilesView& view, Outgoing) {
      seen->push_back(std::string(protocol::request_tag(request)));
      if (auto* toggle = std::get_if<r::ToggleDirectory>(&request)) {
        // The job may run on a blocking thread, so the view is changed only under its own lock.
        std::lock_guard lock(view.mutex);
        // `erase` returns how many entries it removed, which makes this a toggle: the first "/r/a"
        // removes 0 and is inserted, the second removes 1 and stays out.
        if (!view.expanded.erase(toggle->path)) view.expanded.insert(toggle->path);
        sizes->push_back(view.expanded.size());
      }
      // Thrown after the tag is recorded, so a test can see both that the job ran and that its
      // failure still leads to an answer.
      if (std::holds_alternative<r::RevealFile>(request)) throw std::runtime_error("reveal broke");
    };
  }
};

// `FilesAt` is itself one of the request kinds, so the request inside it has to sit behind a
// pointer.
protocol::Request at_root(std::string root, protocol::Request inner) {
  return r::FilesAt{std::move(root), std::make_unique<protocol::Request>(std::move(inner))};
}

// The body is a coroutine lambda whose captures live in the lambda object, not in the task. Taking
// it by reference and blocking here keeps that object alive until the task is done.
template <class F>
void run(F&& body) {
  base::async::Runtime rt(1);
  rt.block_on(std::forward<F>(body)());
}

TEST(FilesTreeStep, ServesTreeRequestsForTheCurrentRootAndGivesBackTheRest) {
  auto pane = new_pane_shared_state("f1", "/r", protocol::FilesState{{}, "/r"});
  struct Case {
    const char* name;
    // A builder rather than a value, as each case needs the request twice: once to read its tag,
    // once to be moved into the step.
    protocol::Request (*request)();
    // True: the step keeps the request and queues exactly one `ok`. False: the request comes back
    // and nothing is queued.
    bool handled;
    std::vector<std::string> job_saw;
    std::set<std::string> expanded_after;
  };
  // The pane's root is "/r", so the toggle for "/old" is answered `ok` with no job run and no
  // folder opened. Browse and expand-all leave the set empty only because the recording job
  // changes it for toggles alone.
  const std::vector<Case> cases = {
      {"bare toggle", [] { return protocol::Request{r::ToggleDirectory{"/r/a"}}; }, true, {"toggle_directory"}, {"/r/a"}},
      {"toggle at the current root", [] { return at_root("/r", r::ToggleDirectory{"/r/a"}); }, true,
       {"toggle_directory"}, {"/r/a"}},
      {"toggle for an old root", [] { return at_root("/old", r::ToggleDirectory{"/old/a"}); }, true, {}, {}},
      {"browse", [] { return protocol::Request{r::BrowseFiles{{"/r/b"}}}; }, true, {"browse_files"}, {}},
      {"expand all at root", [] { return at_root("/r", r::SetAllDirectoriesExpanded{true}); }, true,
       {"set_all_directories_expanded"}, {}},
      {"a job that fails is still answered", [] { return protocol::Request{r::RevealFile{}}; }, true, {"reveal_file"}, {}},
      {"select inside files_at goes on whole", [] { return at_root("/r", r::SelectFile{"/r/x"}); }, false, {}, {}},
      {"select", [] { return protocol::Request{r::SelectFile{"/r/x"}}; }, false, {}, {}},
      {"files_at for an old root with another kind", [] { return at_root("/old", r::SelectFile{"/old/x"}); }, false,
       {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingJob job;
    // A fresh view for each case, so `expanded_after` counts from an empty set; the pane state is
    // shared by all cases.
    auto view = std::make_shared<ClientFilesView>();
    run([&]() -> Task<void> {
      QueuedConnection conn(co_await asio::this_coro::executor);
      std::string sent_tag(protocol::request_tag(c.request()));
      protocol::Request request_75 = c.request();
      FilesTreeJob job_75 = job.job();
      auto back = co_await serve_files_tree_request(std::move(request_75), pane, view, conn.connection.out, std::move(job_75));
      // Draining does not wait, so the answer must already be queued when the step returns.
      auto answers = conn.drain();
      if (c.handled) {
        EXPECT_FALSE(back.has_value()) << c.name;
        // The plain gtest ASSERT macros use `return`, which a coroutine may not contain. The check
        // guards the `answers[0]` below.
        CO_ASSERT_EQ(answers.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<protocol::response::Ok>(answers[0])) << c.name;
      } else {
        CO_ASSERT_TRUE(back.has_value());
        EXPECT_EQ(protocol::request_tag(*back), sent_tag) << c.name;
        // A wrapped request must come back still wrapped, with its inner request not moved out,
        // since later handlers have yet to serve it.
        if (auto* at = std::get_if<r::FilesAt>(&*back)) {
          CO_ASSERT_TRUE(at->request);
          EXPECT_TRUE(std::holds_alternative<r::SelectFile>(*at->request)) << c.name;
        }
        EXPECT_TRUE(answers.empty()) << c.name;
      }
    });
    EXPECT_EQ(*job.seen, c.job_saw) << c.name;
    EXPECT_EQ(view->expanded, c.expanded_after) << c.name;
  }
}

TEST(FilesPaneHandler, EachConnectionKeepsItsOwnViewAndDescribesThePane) {
  RecordingJob job;
  FilesPane pane{new_pane_shared_state("f1", "/r", protocol::FilesState{{}, "/r"}), job.job(), nullptr};
  FilesPaneHandler handler(pane);
  run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Each call to `open_connection` gives a state of its own; the two connections share the
    // handler and the pane.
    QueuedConnection a(ex, handler.open_connection()), b(ex, handler.open_connection());
    protocol::Request request_103 = r::ToggleDirectory{"/r/a"};
    EXPECT_TRUE(co_await handler.serve(std::move(request_103), a.connection));
    protocol::Request request_104 = r::ToggleDirectory{"/r/a"};
    EXPECT_TRUE(co_await handler.serve(std::move(request_104), b.connection));
    protocol::Request request_105 = r::ToggleDirectory{"/r/a"};
    EXPECT_TRUE(co_await handler.serve(std::move(request_105), b.connection));
    // Draining also empties the queue, so the describe answer further down is the only one found
    // there.
    EXPECT_EQ(a.drain().size(), 1u);
    EXPECT_EQ(b.drain().size(), 2u);

    protocol::Request request_109 = r::Describe{};
    EXPECT_TRUE(co_await handler.serve(std::move(request_109), a.connection));
    auto described = a.drain();
    CO_ASSERT_EQ(described.size(), 1u);
    auto* attached = std::get_if<protocol::response::FilesAttached>(&described[0]);
    CO_ASSERT_TRUE(attached != nullptr);
    EXPECT_EQ(attached->files.id, "f1");
    EXPECT_EQ(attached->files.state.root, "/r");

    protocol::Request request_117 = r::Prompt{};
    // With no further handlers set, the refusal comes back as the failure of `serve` itself.
    auto prompt = co_await handler.serve(std::move(request_117), a.connection);
    CO_ASSERT_TRUE(!(prompt));
    EXPECT_EQ(prompt.error().message, "this pane is files -- there is no agent here to talk to");
  });
  // Connection b toggled the folder open and shut in its own view; a's stays open.
  EXPECT_EQ(*job.expanded_sizes, (std::vector<std::size_t>{1, 1, 0}));
}


TEST(FilesPaneHandler, ABrokenCommandsLockRefusesEveryCommandDescribeAndQuitIncluded) {
  run([]() -> Task<void> {
    FilesPane pane{new_pane_shared_state("f1", "/", protocol::FilesState{{}, "/"}), nullptr, nullptr};
    // Sets the flag directly, standing in for a command that failed while holding the commands
    // lock.
    pane.commands_broken->store(true);
    FilesPaneHandler handler(pane);
    QueuedConnection c(co_await asio::this_coro::executor, handler.open_connection());
    for (int i = 0; i < 3; ++i) {
      protocol::Request request = r::Describe{};
      if (i == 1) request = r::Quit{};
      if (i == 2) request = r::SelectFile{"a"};
      auto served = co_await handler.serve(std::move(request), c.connection);
      CO_ASSERT_TRUE(!served);
      EXPECT_EQ(served.error().message, "Files commands are unavailable");
    }
    // The refused quit must not have closed the pane.
    EXPECT_FALSE(copy_pane_shared_state(*pane.state).closed);
  });
}


TEST(FilesPaneHandler, NotesActionsAndScriptRunsGoToTheRunnersThePaneIsGiven) {
  run([]() -> Task<void> {
    base::testing::TempDir dir;
    std::ofstream(dir.file("tool.sh")) << "#!/bin/sh\necho hi\n";
    FilesPane pane{new_pane_shared_state("f1", dir.path(), protocol::FilesState{{}, dir.path().string()}), nullptr, nullptr};
    auto roots = std::make_shared<std::vector<std::string>>();
    // The root text picks the outcome: "bad" fails, anything else gives an empty tags result.
    pane.notes = [roots](const std::string& root, protocol::NotesAction) -> base::Result<protocol::NotesResult> {
      roots->push_back(root);
      if (root == "bad") return base::fail(base::ErrorKind::invalid_input, "The notes folder changed. Try again in the current folder.");
      return protocol::NotesResult{protocol::notes_result::Tags{}};
    };
    auto runs = std::make_shared<std::vector<ScriptRun>>();
    pane.run_script = [runs](ScriptRun run) -> Task<base::Result<void>> {
      runs->push_back(std::move(run));
      // Counted after the push, so the first run has size 1 and succeeds, and the second has size
      // 2 and fails.
      if (runs->size() > 1) co_return base::fail(base::ErrorKind::unavailable, "Could not start the script: no session");
      co_return base::Result<void>{};
    };
    FilesPaneHandler handler(pane);
    base::async::TaskSet background;
    // Must come before the requests: the tasks that answer later are started in this set, and
    // without one none can be started.
    handler.start_background(background);
    QueuedConnection c(co_await asio::this_coro::executor, handler.open_connection());

    for (std::string root : {"r", "bad"}) {
      // Success here means only that the job was started; its result, good or bad, arrives later
      // as a queued response, even for the "bad" root.
      CO_ASSERT_TRUE(co_await handler.serve(r::Notes{root, protocol::NotesAction{}}, c.connection));
      auto answer = co_await c.next();
      CO_ASSERT_TRUE(answer);
      if (root == "r") EXPECT_TRUE(std::holds_alternative<protocol::response::Notes>(*answer));
      else EXPECT_EQ(std::get<protocol::response::Error>(*answer).message,
                     "The notes folder changed. Try again in the current folder.");
    }
    EXPECT_EQ(*roots, (std::vector<std::string>{"r", "bad"}));

    // The run's task answers: `ok` once the pane is open, else the runner's text.
    for (bool opens : {true, false}) {
      CO_ASSERT_TRUE(co_await handler.serve(r::RunFile{"tool.sh", "#!/bin/sh\necho hi\n"}, c.connection));
      auto answer = co_await c.next();
      CO_ASSERT_TRUE(answer);
      if (opens) EXPECT_TRUE(std::holds_alternative<protocol::response::Ok>(*answer));
      else EXPECT_EQ(std::get<protocol::response::Error>(*answer).message, "Could not start the script: no session");
    }
    CO_ASSERT_EQ(runs->size(), 2u);
    // The request names just "tool.sh", while the command holds the full path, with the shell and
    // the script each quoted as one word.
    EXPECT_EQ(runs->front().command, "'/bin/sh' '" + (dir.path() / "tool.sh").string() + "'");
    EXPECT_EQ(runs->front().folder, dir.path().string());
  });
}

// A files pane the pane server builds runs its scripts in this computer's terminal session: a
// shell pane below the pane it is (here told by OLVA_PANE_ID), answered `ok` once it is open.
TEST(FilesPaneHandler, TheServedPaneRunsScriptsInAShellPaneBelowItself) {
  const std::filesystem::path build = base::testing::build_folder();
  // The test needs the built program and stops here when it is absent.
  ASSERT_TRUE(std::filesystem::exists(build / "bin" / "wexel-core"));
  base::testing::TempDir dir("olva-files-run");
  // Holds the socket and serves as the runtime folder, which must be open to its owner alone,
  // hence the mode set next.
  std::filesystem::create_directories(dir.path() / "run");
  ::chmod((dir.path() / "run").c_str(), 0700);
  // These settings last until the test ends and must be in place before the script run starts a
  // session. Socket, runtime folder and home all lie in the temporary folder, apart from the
  // user's own session.
  base::testing::ScopedEnv binary("OLVA_WEXEL_BINARY", (build / "bin" / "wexel-core").string());
  base::testing::ScopedEnv socket("WX_SOCKET", (dir.path() / "run" / "wx.sock").string());
  base::testing::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", (dir.path() / "run").string());
  base::testing::ScopedEnv home("HOME", dir.path().string());
  base::testing::ScopedEnv terminal("WX_TERMINAL_ID", "");
  base::testing::ScopedEnv pane_id("OLVA_PANE_ID", "w1:p1");  // the first space's pane of a new session
  std::ofstream(dir.file("tool.sh")) << "#!/bin/sh\necho hi\n";
  run([&]() -> Task<void> {
    FilesPane pane{new_pane_shared_state("f1", dir.path(), protocol::FilesState{{}, dir.path().string()}), nullptr, nullptr};
    // No script runner is set on the pane, so the one used must come from `files_pane_handler`.
    PaneHandler served = files_pane_handler(std::move(pane));
    base::async::TaskSet background;
    served.requests->start_background(background);
    QueuedConnection c(co_await asio::this_coro::executor, served.requests->open_connection());
    CO_ASSERT_TRUE(co_await served.requests->serve(r::RunFile{"tool.sh", "#!/bin/sh\necho hi\n"}, c.connection));
    std::optional<protocol::Response> answer;
    // A wait may end without an answer while the session starts, so up to ten are made, stopping
    // at the first answer.
    for (int i = 0; i < 10 && !answer; ++i) answer = co_await c.next();
    CO_ASSERT_TRUE(answer);
    // Reports the error's own text, which the plain check below would not show.
    if (auto* e = std::get_if<protocol::response::Error>(&*answer)) ADD_FAILURE() << e->message;
    EXPECT_TRUE(std::holds_alternative<protocol::response::Ok>(*answer));

    auto client = co_await wexel::start_local_session_server();
    CO_ASSERT_TRUE(client);
    auto read = co_await wexel::read_layout_document(**client);
    CO_ASSERT_TRUE(read);
    // The root is a split only once a second pane exists; with a lone pane this gives null and the
    // next check stops the test.
    const auto* split = std::get_if<wexel::Split>(&read->document.spaces.at(0).tabs.at(0).root);
    CO_ASSERT_TRUE(split);
    EXPECT_EQ(split->direction, wexel::SplitDirection::down);
    // In a downward split the first child is the upper pane, so the files pane keeps its place and
    // the shell is the second, below it.
    EXPECT_EQ(std::get<wexel::LayoutPane>(*split->first).id, "w1:p1");
    EXPECT_EQ(std::get<wexel::shows::Running>(std::get<wexel::LayoutPane>(*split->second).shows).program,
              wexel::PaneProgram("shell"));
    (void)co_await (*client)->call("server.stop", base::json::Object{});
  });
}

}  // namespace
}  // namespace olva::core::pane
