// A pane link to a served files pane: what it reopens of a kept selection, and what it asks again
// of a pane that came back after a drop.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "base/testing/temp.h"
#include "core/files/kept_selection.h"
#include "core/pane/channel/reconnect.h"
#include "core/pane/server/pane_kinds.h"

namespace olva::core::pane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace r = protocol::request;
using base::async::Task;

/// The folders each served `browse_files` asked to open, one line per request.
struct TreeLog {
  std::mutex mutex;
  std::vector<std::string> requests;
  std::size_t size() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return requests;
  }
};

/// A files pane over `root` whose `browse_files` opens the folders it names in the asking
/// connection's own view, as the pane's view step would, and logs them.
FilesPane tree_logging_pane(const std::string& id, const fs::path& root, std::shared_ptr<TreeLog> log) {
  FilesPane pane{new_pane_shared_state(id, root, protocol::FilesState{{}, root.string()}), nullptr, nullptr};
  pane.tree_job = [log, root](protocol::Request request, const std::shared_ptr<FilesShared>&, ClientFilesView& view,
                              Outgoing) {
    auto* browse = std::get_if<r::BrowseFiles>(&request);
    if (!browse) return;
    std::string line;
    for (const auto& p : browse->expanded) line += (line.empty() ? "" : " ") + fs::path(p).filename().string();
    {
      std::lock_guard lock(log->mutex);
      log->requests.push_back(line);
    }
    std::lock_guard lock(view.mutex);
    for (const auto& p : browse->expanded) view.expanded.insert(fs::path(p).lexically_relative(root).generic_string());
  };
  return pane;
}

/// One served files pane; dropping it ends the server and every connection it holds.
struct ServedFiles {
  std::shared_ptr<TreeLog> log = std::make_shared<TreeLog>();
  base::async::TaskSet server;
};

Task<std::unique_ptr<ServedFiles>> serve_files(fs::path endpoint, std::string id, fs::path root) {
  auto served = std::make_unique<ServedFiles>();
  auto listener = co_await bind_pane_endpoint(endpoint);
  EXPECT_TRUE(listener) << (listener ? "" : listener.error().to_string());
  if (!listener) co_return served;
  served->server.spawn(run_pane_server(std::move(*listener), files_pane_handler(tree_logging_pane(id, root, served->log))));
  co_return served;
}

std::shared_ptr<PaneLinkHandle> link_to(const std::string& id, const fs::path& endpoint) {
  PaneLinkOptions options;
  options.pane_id = id;
  options.endpoint = endpoint;
  return start_pane_link(std::move(options));
}

Task<PaneSnapshot> until(PaneWatcher& watcher, std::function<bool(const PaneState&)> ok) {
  for (;;) {
    PaneSnapshot now = *watcher.borrow_and_update();
    if (ok(*now)) co_return now;
    if (!co_await watcher.changed()) co_return now;
  }
}

/// Waits for the log to reach `n` lines (at most five seconds) and gives them, joined by ", ".
Task<std::string> logged(TreeLog& log, std::size_t n) {
  for (int i = 0; i < 500 && log.size() < n; ++i) co_await base::async::sleep(std::chrono::milliseconds(10));
  std::string out;
  for (const auto& line : log.copy()) out += (out.empty() ? "" : ", ") + line;
  co_return out.empty() ? "nothing" : out;
}

bool lists(const PaneState& s, const std::string& name) {
  if (!s.files) return false;
  for (const auto& e : s.files->entries)
    if (e.name == name) return true;
  return false;
}

class KeptSelectionLink : public ::testing::Test {
 protected:
  KeptSelectionLink() {
    fs::create_directories(root_ / "d");
    fs::create_directories(root_ / "e");
    std::ofstream(root_ / "d" / "inner.txt") << "i";
    std::ofstream(root_ / "top.txt") << "t";
  }
  template <class T>
  T run(Task<T> task) {
    return runtime_.block_on(base::async::with_timeout(std::chrono::seconds(15), std::move(task))).value();
  }
  base::testing::TempDir temp_{"kept-link"};
  fs::path root_ = temp_.path() / "root";
  fs::path endpoint_ = temp_.path() / "panes" / "p.sock";
  base::async::Runtime runtime_{2};
};

TEST_F(KeptSelectionLink, AKeptSelectionReopensItsFoldersAndAPaneBackFromADropIsAskedAgain) {
  const std::string id = "kept-same-root";
  files::insert_kept_selections(
      {files::KeptSelection{std::nullopt, id, root_.string(), (root_ / "gone.txt").string(), {(root_ / "d").string()}}});
  auto report = run([](fs::path endpoint, std::string id, fs::path root) -> Task<std::string> {
    auto served = co_await serve_files(endpoint, id, root);
    auto link = link_to(id, endpoint);
    // The first listing brings the kept folder back open, and the kept file's absence is told.
    auto reopened = co_await until(link->state, [](const PaneState& s) { return lists(s, "inner.txt"); });
    std::string out = "asked: " + co_await logged(*served->log, 1) + " | notice: " + reopened->notice.value_or("none");
    // The pane's own listing has claimed the entry: nothing is found for it any more.
    out += std::string(" | still kept: ") + (files::find_kept_selection(std::nullopt, id) ? "yes" : "no");

    // A listing that selects a file takes the notice back.
    (void)link->commands.try_send(
        LinkCommand{LinkCommand::Send{std::nullopt, r::PreviewFile{(root / "top.txt").string()}}});
    auto selected = co_await until(link->state, [](const PaneState& s) { return s.files && s.files->selected; });
    out += " | after a selection: " + selected->notice.value_or("none");

    // The pane goes and comes back with nothing open: the link asks for its folders again.
    co_await served->server.shutdown();
    served = co_await serve_files(endpoint, id, root);
    out += " | back: " + co_await logged(*served->log, 1);
    link.reset();

    // A link that starts afresh finds no kept selection of a pane that was live in this process.
    auto fresh = link_to(id, endpoint);
    co_await until(fresh->state, [](const PaneState& s) { return s.files.has_value(); });
    (void)fresh->commands.try_send(LinkCommand{LinkCommand::Send{std::nullopt, r::BrowseFiles{{(root / "e").string()}}}});
    out += " | asked since the drop: " + co_await logged(*served->log, 2);
    co_return out;
  }(endpoint_, id, root_));
  EXPECT_EQ(report,
            "asked: d | notice: gone.txt is no longer in this folder | still kept: no | after a selection: none"
            " | back: d | asked since the drop: d, e");
}

}  // namespace
}  // namespace olva::core::pane
