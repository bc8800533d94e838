/*
 * Exercises discovery and confirmed requests against real pane servers on sockets in a temporary
 * folder. The fixture binds servers with serve and keeps them running in a task set, while run
 * drives a coroutine to its end from the test's thread under a time limit. Tests then check which
 * panes are found, which endpoint files survive and whether a client's connection is used again.
 */
#include <gtest/gtest.h>

#include <unistd.h>


#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "base/testing/temp.h"
#include "core/pane/channel/confirmed.h"
#include "core/pane/channel/discovery.h"
#include "core/pane/channel/serve.h"

namespace olva::core::pane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace proto = protocol;
using base::async::Task;

/// Answers describe with its folder name; cancel with an error.
class NamedHandler : public PaneRequestHandler {
 public:
  explicit NamedHandler(std::string name) : name_(std::move(name)) {}
  Task<Handled> handle(proto::Request request, Outgoing out) override {
    // The text of this refusal travels back to the client, where the connection reuse test expects
    // to read "busy".
    if (std::holds_alternative<proto::request::Cancel>(request)) co_return base::fail(base::ErrorKind::busy, "busy");
    out.send(proto::response::Folder{name_});
    co_return Handled{};
  }

 private:
  std::string name_;
};

class DiscoveryTest : public ::testing::Test {
 protected:
  // Starts a pane server at `path` (it serves until the test ends).
  void serve(const fs::path& path, std::string name) {
    // The coroutine finishes once the endpoint is bound and the server is spawned, so a test can
    // connect as soon as serve returns. A failed bind gives false and fails the assertion, which
    // leaves serve but not the calling test.
    auto start = [](fs::path p, std::string n, base::async::TaskSet& servers) -> Task<bool> {
      auto listener = co_await bind_pane_endpoint(p);
      if (!listener) co_return false;
      PaneHandler handler{proto::PaneKind::chat, n, std::make_shared<NamedHandler>(n)};
      servers.spawn(run_pane_server(std::move(*listener), handler));
      co_return true;
    };
    ASSERT_TRUE(runtime_.block_on(start(path, std::move(name), servers_)));
  }

  template <class T>
  T run(Task<T> task) {
    // Ten seconds is twice the default probe limit, so a probe that runs into its own limit still
    // ends before this one.
    auto r = runtime_.block_on(base::async::with_timeout(std::chrono::seconds(10), std::move(task)));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  static std::vector<std::string> names(const std::vector<PaneDescription>& found) {
    std::vector<std::string> out;
    for (auto& d : found) out.push_back(std::get<proto::response::Folder>(d.answer).folder);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order: the server tasks go first, then the runtime they run
  // on, and the folder with their sockets last. Moving servers_ above runtime_ would also break
  // construction, as it takes the runtime's executor.
  base::testing::TempDir temp_{"pane-disc"};
  fs::path dir_ = temp_.path();
  base::async::Runtime runtime_{2};
  base::async::TaskSet servers_{runtime_.executor()};
};

TEST(EndpointFileName, OnlyDotSockCounts) {
  struct Case {
    std::string_view name;
    bool counts;
  } cases[] = {{"x.sock", true}, {"local-7.sock", true}, {"a.b.sock", true}, {".sock", false},
               {"a.SOCK", false}, {"notes.txt", false},   {"..", false},     {"sock", false}};
  for (auto c : cases) EXPECT_EQ(is_endpoint_file_name(c.name), c.counts) << c.name;
}

TEST_F(DiscoveryTest, ListsLivePanesAndRemovesStaleEndpoints) {
  fs::path panes = dir_ / "panes";
  serve(panes / "s1" / "a.sock", "a");
  serve(panes / "local-7.sock", "local");
  serve(panes / "x.sock", "top");  // a top-level endpoint that is not "local-" is not probed
  fs::create_directories(panes / "s1");
  std::ofstream(panes / "s1" / "notes.txt") << "x";
  // An ordinary file with the right extension passes the name check, but nothing can listen on it,
  // so the probe is expected to delete it.
  std::ofstream(panes / "s1" / "gone.sock") << "";  // left by a server that ended

  auto found = run(list_running_panes(panes, "s1"));
  EXPECT_EQ(names(found), (std::vector<std::string>{"a", "local"}));
  EXPECT_FALSE(fs::exists(panes / "s1" / "gone.sock"));
  EXPECT_TRUE(fs::exists(panes / "s1" / "notes.txt"));
  // Both folders are absent here, which must read as no panes rather than as a failure.
  EXPECT_TRUE(run(list_running_panes(dir_ / "missing", "s1")).empty());
}

// Guards the difference between slow and dead: the connection can be made because something
// listens, but no answer comes within 200 ms, so the pane is left out and its file stays.
TEST_F(DiscoveryTest, ASilentPaneIsLeftOutAndKept) {
  fs::path path = dir_ / "silent.sock";
  auto ex = runtime_.executor();
  auto listener = listen_ipc_endpoint(path, ex);  // listens, never accepts nor answers
  ASSERT_TRUE(listener.has_value());
  auto found = run(probe_endpoints({path}, std::chrono::milliseconds(200)));
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(DiscoveryTest, TwentyPanesAreAllListed) {
  std::vector<fs::path> endpoints;
  for (int i = 0; i < 20; ++i) {
    endpoints.push_back(dir_ / ("p" + std::to_string(i) + ".sock"));
    serve(endpoints.back(), "p" + std::to_string(i));
  }
  // Twenty is more than the 16 workers, so at least four paths are handled by a worker that has
  // already finished another. A lost or repeated index would change the count.
  EXPECT_EQ(run(probe_endpoints(endpoints)).size(), 20u);
}

TEST_F(DiscoveryTest, ConfirmedRequestsReuseTheIdleConnection) {
  fs::path path = dir_ / "c.sock";
  serve(path, "c");
  PaneClient client("c", path);
  // The lambda takes the client by reference, which holds because run blocks until the coroutine
  // is done.
  auto outcome = run([](PaneClient& c) -> Task<std::string> {
    auto first = co_await send_confirmed_request(c, proto::request::Describe{});
    auto idle = c.take_idle();
    if (!idle) co_return "no idle connection kept";
    auto handle = idle->stream.native_handle();
    // The connection taken out for inspection has to be returned before the next request, or that
    // request would find none to reuse.
    c.give_back(std::move(*idle));
    auto refused = co_await send_confirmed_request(c, proto::request::Cancel{});
    auto again = c.take_idle();
    // An equal native handle shows that the refused request went over the first connection and
    // that the refusal did not cost the client that connection.
    bool same = again && again->stream.native_handle() == handle;
    co_return std::string(first ? "answered" : first.error().message) + "|" +
        (refused ? "answered" : refused.error().message) + "|" + (same ? "same" : "new");
  }(client));
  EXPECT_EQ(outcome, "answered|busy|same");
}

TEST_F(DiscoveryTest, ConfirmedRequestToAnEndedPane) {
  // No server was ever bound at this path, so the request fails while connecting and the message
  // shown to the user is checked word for word.
  PaneClient client("gone", dir_ / "gone.sock");
  auto outcome = run([](PaneClient& c) -> Task<std::string> {
    auto r = co_await send_confirmed_request(c, proto::request::Describe{});
    co_return r ? std::string("answered") : r.error().message;
  }(client));
  EXPECT_EQ(outcome, "no Olva session is running in that pane");
}

}  // namespace
}  // namespace olva::core::pane
