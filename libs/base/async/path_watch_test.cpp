/*
 * Runs the path watch against real files in a temporary folder, on a runtime with two threads. The
 * first two tests change files from inside a coroutine and check through changes_within() whether
 * a wait ends in time. The last one checks the error messages of refused watches.
 */
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/async/path_watch.h"
#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "base/testing/temp.h"

namespace olva::base::async {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Whether the next change comes within `limit`.
Task<bool> changes_within(PathWatch& watch, Clock::duration limit) {
  // The watch is passed as a parameter rather than captured, so the coroutine does not depend on
  // the closure.
  auto r = co_await with_timeout(limit, [](PathWatch& w) -> Task<Result<void>> {
    co_await w.changed();
    co_return Result<void>{};
  }(watch));
  co_return r.has_value();
}

// The temporary stream closes within the statement, so the write and close events are queued
// before touch returns.
void touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

class PathWatchTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return runtime_.block_on(std::move(task));
  }
  // Declared before runtime_ so that it is destroyed after it, once the runtime's I/O threads have
  // been joined.
  testing::TempDir temp_{"path-watch"};
  Runtime runtime_{2};
};

TEST_F(PathWatchTest, ChangesAtThePathEndAWaitAndOthersDoNot) {
  fs::path target = temp_.path() / "p.sock";
  run([](fs::path target) -> Task<bool> {
    auto watch = make_path_watch(co_await boost::asio::this_coro::executor, target);
    EXPECT_TRUE(watch.has_value());
    // EXPECT_TRUE does not stop the test, and the fatal ASSERT macros use a plain return, which a
    // coroutine cannot contain.
    if (!watch) co_return false;
    touch(target.parent_path() / "other.sock");
    EXPECT_FALSE(co_await changes_within(*watch, 150ms)) << "a change elsewhere in the folder";
    // Two changes before the wait end that one wait only.
    touch(target);
    touch(target, "again");
    EXPECT_TRUE(co_await changes_within(*watch, 2s));
    EXPECT_FALSE(co_await changes_within(*watch, 150ms));
    fs::remove(target);
    EXPECT_TRUE(co_await changes_within(*watch, 2s));
    co_return true;
  }(target));
}

TEST_F(PathWatchTest, AFolderThatGoesAndComesBack) {
  fs::path folder = temp_.path() / "panes";
  fs::create_directory(folder);
  fs::path target = folder / "p.sock";
  run([](fs::path folder, fs::path target) -> Task<bool> {
    auto watch = make_path_watch(co_await boost::asio::this_coro::executor, target);
    if (!watch) co_return false;
    fs::remove(folder);
    EXPECT_TRUE(co_await changes_within(*watch, 2s));
    // A lost folder is looked for every 250 ms, so 2 s leaves room for several tries.
    fs::create_directory(folder);
    EXPECT_TRUE(co_await changes_within(*watch, 2s)) << "the folder's return";
    touch(target);
    EXPECT_TRUE(co_await changes_within(*watch, 2s)) << "the new folder is watched";
    co_return true;
  }(folder, target));
}

TEST_F(PathWatchTest, WhatCannotBeWatched) {
  fs::path root = temp_.path();
  run([](fs::path root) -> Task<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Appending an empty path leaves a trailing separator and no file name.
    auto no_name = make_path_watch(ex, root / "");
    EXPECT_FALSE(no_name.has_value());
    if (!no_name) EXPECT_EQ(no_name.error().message, "Expected a file to watch at " + (root / "").string());
    // The folder has to exist when the watch starts, though the file need not.
    auto no_folder = make_path_watch(ex, root / "missing" / "p.sock");
    EXPECT_FALSE(no_folder.has_value());
    if (!no_folder)
      EXPECT_EQ(no_folder.error().message, "Could not watch " + (root / "missing").string() + ": No such file or directory");
    co_return true;
  }(root));
}

}  // namespace
}  // namespace olva::base::async
