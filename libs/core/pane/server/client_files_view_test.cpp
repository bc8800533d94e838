/*
 * Runs the view functions against a real folder tree, because file identity, links and renames
 * only show on disk. Previews are checked through their return value, while commands and refreshes
 * answer through a queued connection that the tests drain after each step. Draining matters: a
 * leftover answer would be counted in the next check.
 */
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <fstream>

#include "base/testing/temp.h"
#include "core/pane/server/client_files_view.h"
#include "core/pane/server/files_commands.h"
#include "core/pane/server/test_support.h"

namespace olva::core::pane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace r = protocol::request;
using base::async::Task;
using testing::QueuedConnection;

/// A files pane over a small real tree: docs/a/b.md, docs/c.md, top.md.
class ClientViews : public ::testing::Test {
 protected:
  ClientViews() {
    fs::create_directories(root() / "docs" / "a");
    std::ofstream(root() / "docs" / "a" / "b.md") << "# B";
    std::ofstream(root() / "docs" / "c.md") << "# C";
    std::ofstream(root() / "top.md") << "# Top";
    pane_.state = new_pane_shared_state("f1", root(), protocol::FilesState{{}, root().string()});
  }
  fs::path root() const { return temp_.path(); }
  // Paths are given relative to the temporary folder, not to the state's root, so they would still
  // start with "docs" after the pane moved there.
  std::set<std::string> open_in(const protocol::FilesState& state) const {
    std::set<std::string> out;
    for (const auto& e : state.entries)
      if (e.expanded) out.insert(fs::path(e.path).lexically_relative(root()).generic_string());
    return out;
  }
  template <class F>
  void run(F&& body) {
    // The coroutine uses what the lambda captured. block_on waits for it to finish, so the lambda
    // and its captures outlive it.
    base::async::Runtime rt(1);
    rt.block_on(std::forward<F>(body)());
  }
  // Declared before the pane, so the folder exists first and is destroyed last.
  base::testing::TempDir temp_{"client-views"};
  FilesPane pane_;
};

/// The `files` states among a connection's answers.
std::vector<protocol::FilesState> states(std::vector<protocol::Response> answers) {
  // Other answers, such as errors, are skipped. If only an error was queued the list is empty, and
  // at(0) in the tests throws.
  std::vector<protocol::FilesState> out;
  for (auto& a : answers)
    if (auto* f = std::get_if<protocol::response::Files>(&a)) out.push_back(std::move(f->state));
  return out;
}

// Covers the reveal-once rule and the separation of two views on one pane.
TEST_F(ClientViews, ASelectionOpensItsFoldersOnceAndViewsAreEachTheirOwn) {
  run([&]() -> Task<void> {
    auto one = new_client_files_view(pane_);
    auto two = new_client_files_view(pane_);
    auto previewed = preview_in_client_view(PreviewAsk{"docs/a/b.md", {}, {}, false}, *one, pane_);
    auto* files = std::get_if<protocol::response::Files>(&previewed);
    CO_ASSERT_TRUE(files);
    EXPECT_EQ(files->state.selected->name, "b.md");
    EXPECT_EQ(open_in(files->state), (std::set<std::string>{"docs", "docs/a"}));
    // The pane's own selection, and the other view, are untouched.
    EXPECT_FALSE(copy_pane_shared_state(*pane_.state).selected);
    QueuedConnection c(co_await asio::this_coro::executor);
    apply_files_view_command(*two, pane_, r::ToggleDirectory{"docs"}, c.connection.out);
    EXPECT_EQ(open_in(states(c.drain()).at(0)), (std::set<std::string>{"docs"}));
    // Closing a folder of the selection keeps it closed while the selection stays.
    apply_files_view_command(*one, pane_, r::ToggleDirectory{"docs"}, c.connection.out);
    // No folder shows as open, because "docs/a" lies below the closed "docs" and is not listed,
    // though the view still remembers it as open.
    EXPECT_EQ(open_in(states(c.drain()).at(0)), std::set<std::string>{});
    EXPECT_EQ(one->expanded, (std::set<std::string>{"docs/a"}));
    // Even a forced, full refresh must not reopen "docs": the selection was already revealed by
    // the preview.
    CO_ASSERT_TRUE(!refresh_client_files_view(*one, pane_, c.connection.out, true, false));
    auto refreshed = states(c.drain());
    CO_ASSERT_EQ(refreshed.size(), 1u);
    EXPECT_EQ(open_in(refreshed[0]), std::set<std::string>{});
    EXPECT_EQ(refreshed[0].selected->name, "b.md");
    // Open everything, then close everything.
    apply_files_view_command(*two, pane_, r::SetAllDirectoriesExpanded{true}, c.connection.out);
    // The walk opens both folders, and the view records them as if they had been opened one by
    // one.
    EXPECT_EQ(open_in(states(c.drain()).at(0)), (std::set<std::string>{"docs", "docs/a"}));
    EXPECT_EQ(two->expanded, (std::set<std::string>{"docs", "docs/a"}));
    apply_files_view_command(*two, pane_, r::SetAllDirectoriesExpanded{false}, c.connection.out);
    EXPECT_EQ(open_in(states(c.drain()).at(0)), std::set<std::string>{});
  });
}

// Follows one view through the quick path, a replaced file and the closing of the pane.
TEST_F(ClientViews, AnIdlePaneSendsNothingAndAReplacedFileIsPreviewedAgain) {
  run([&]() -> Task<void> {
    auto view = new_client_files_view(pane_);
    (void)preview_in_client_view(PreviewAsk{"top.md", {}, {}, false}, *view, pane_);
    QueuedConnection c(co_await asio::this_coro::executor);
    CO_ASSERT_TRUE(!refresh_client_files_view(*view, pane_, c.connection.out, true, false));
    EXPECT_EQ(states(c.drain()).size(), 1u);  // a forced run always sends
    // Identity and entries both match what was last sent, so the quick path queues nothing.
    CO_ASSERT_TRUE(!refresh_client_files_view(*view, pane_, c.connection.out, false, false));
    EXPECT_TRUE(c.drain().empty());
    // A new file shows up with the preview left as it was.
    std::ofstream(root() / "new.md") << "n";
    CO_ASSERT_TRUE(!refresh_client_files_view(*view, pane_, c.connection.out, false, false));
    auto listed = states(c.drain());
    CO_ASSERT_EQ(listed.size(), 1u);
    // The new file came in through the quick path, which swaps only the entries and leaves the
    // earlier preview alone.
    EXPECT_EQ(std::get<protocol::file_body::Markdown>(listed[0].selected->body).text, "# Top");
    // Writing in place keeps the file's identity; replacing it does not, and it is read again.
    { std::ofstream(root() / "top.md") << "# Written"; }
    // Writing in place keeps the inode, so the quick path runs and the preview is not read again.
    // The empty queue shows that the entries did not change either.
    CO_ASSERT_TRUE(!refresh_client_files_view(*view, pane_, c.connection.out, false, false));
    EXPECT_TRUE(c.drain().empty());
    { std::ofstream(root() / "other.md") << "# Replaced"; }
    // The rename puts another inode under "top.md", so the identity differs and the refresh
    // rebuilds the preview. "other.md" comes and goes between two refreshes and is not seen.
    fs::rename(root() / "other.md", root() / "top.md");
    CO_ASSERT_TRUE(!refresh_client_files_view(*view, pane_, c.connection.out, false, false));
    auto replaced = states(c.drain());
    CO_ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(std::get<protocol::file_body::Markdown>(replaced[0].selected->body).text, "# Replaced");
    // A closed pane is sent once more, then the watch ends.
    publish_shared_state(*pane_.state, [](protocol::FilesState& s) { s.closed = true; });
    // Passing changed as true skips the quick path, which would not look at the pane's state. The
    // closed flag makes the new state differ, so it is sent, and its value is then returned.
    EXPECT_TRUE(refresh_client_files_view(*view, pane_, c.connection.out, false, true));
    EXPECT_TRUE(states(c.drain()).at(0).closed);
  });
}

// The pane moves down twice: first to a folder holding the selection, then to one that does not.
TEST_F(ClientViews, WhenThePaneMovesItsFoldersCloseAndASelectionInsideTheNewRootIsKept) {
  run([&]() -> Task<void> {
    auto view = new_client_files_view(pane_);
    (void)preview_in_client_view(PreviewAsk{"docs/a/b.md", {}, {}, false}, *view, pane_);
    QueuedConnection c(co_await asio::this_coro::executor);
    {
      // The lock is released at the end of this block, because the refresh below takes it itself.
      std::lock_guard lock(*pane_.commands_lock);
      CO_ASSERT_TRUE(navigate_files_to(pane_, "docs"));
    }
    CO_ASSERT_TRUE(!refresh_client_files_view(*view, pane_, c.connection.out, false, true));
    auto moved = states(c.drain());
    CO_ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].root, (root() / "docs").string());
    // The selection was "docs/a/b.md" under the old root; with "docs" as the root, the same file
    // is "a/b.md".
    EXPECT_EQ(view->selected_path, std::optional<std::string>("a/b.md"));
    EXPECT_EQ(moved[0].selected->name, "b.md");
    // Outside the new root a selection is dropped.
    auto elsewhere = new_client_files_view(pane_);
    (void)preview_in_client_view(PreviewAsk{"c.md", {}, {}, false}, *elsewhere, pane_);
    {
      std::lock_guard lock(*pane_.commands_lock);
      CO_ASSERT_TRUE(navigate_files_to(pane_, "a"));
    }
    // The selected "docs/c.md" does not lie below the new root "docs/a", and the pane has no
    // selection of its own to take over.
    CO_ASSERT_TRUE(!refresh_client_files_view(*elsewhere, pane_, c.connection.out, false, true));
    EXPECT_FALSE(states(c.drain()).at(0).selected);
  });
}

TEST_F(ClientViews, PreviewsStayInsideTheRootAndALoadNeedsAFile) {
  // Placed beside the temporary root, so that a single ".." leads out to it.
  fs::create_directories(root().parent_path() / "client-views-outside");
  std::ofstream(root().parent_path() / "client-views-outside" / "secret.md") << "secret";
  // The link itself lies inside the root, so only resolving it shows that it leads out.
  fs::create_symlink(root().parent_path() / "client-views-outside" / "secret.md", root() / "leak.md");
  struct Case {
    PreviewAsk ask;
    std::string message;
  } cases[] = {
      {PreviewAsk{"../client-views-outside/secret.md", {}, {}, false}, "that path is not inside this files pane"},
      {PreviewAsk{(root().parent_path() / "client-views-outside" / "secret.md").string(), {}, {}, false},
       "that path is not inside this files pane"},
      {PreviewAsk{"leak.md", {}, {}, false}, "that path is not inside this files pane"},
      {PreviewAsk{"docs", {}, {}, true}, "No file selected"},
      {PreviewAsk{std::nullopt, {}, {}, true}, "No file selected"},
      {PreviewAsk{{}, {}, r::PreviewNoteLink{"/elsewhere", "top.md", "docs/c", true}, false},
       "The notes folder changed. Try again in the current folder."},
      {PreviewAsk{{}, {}, r::PreviewNoteLink{root().string(), "top.md", "../../x", false}, false},
       "The note link did not lead to a file"},
  };
  // One view serves all the cases, which also checks that failed previews leave nothing behind in
  // it.
  auto view = new_client_files_view(pane_);
  for (auto& c : cases) {
    auto got = preview_in_client_view(std::move(c.ask), *view, pane_);
    auto* error = std::get_if<protocol::response::Error>(&got);
    ASSERT_TRUE(error) << c.message;
    EXPECT_EQ(error->message, c.message);
  }
  // The link names "docs/a/b" without an extension and still leads to "docs/a/b.md".
  auto linked = preview_in_client_view(PreviewAsk{{}, {}, r::PreviewNoteLink{root().string(), "top.md", "docs/a/b", true}, false},
                                       *view, pane_);
  ASSERT_TRUE(std::holds_alternative<protocol::response::Files>(linked));
  // Exactly the folders above the linked file are open.
  EXPECT_EQ(view->expanded, (std::set<std::string>{"docs", "docs/a"}));
  // This folder lies outside the temporary root, so it is removed separately.
  fs::remove_all(root().parent_path() / "client-views-outside");
}

}  // namespace
}  // namespace olva::core::pane
