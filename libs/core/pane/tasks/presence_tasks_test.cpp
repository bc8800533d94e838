/*
 * Checks the presence tasks on a real runtime, and the folder narrowing and target checks as plain
 * function calls. The task tests publish to a store, wait for the snapshot channel or poll the
 * pane's shared record, and compare the entries. Absence is tested by waiting a short time for a
 * wake that must not come. Where expiry matters the store gets a clock the test sets by hand, so
 * no test waits for a real lifetime to pass.
 */
#include "core/pane/tasks/presence_tasks.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/async/timer.h"
#include "core/pane/protocol/presence.h"
#include "core/pane/tasks/presence_snapshot.h"

namespace olva::core::pane {
namespace {

namespace proto = protocol;
using namespace std::chrono_literals;
using base::async::Task;
using Snapshots = base::async::watch::Receiver<proto::PresenceSnapshot>;

proto::PresenceIdentity person(std::string id) { return {std::move(id), "Ann Lee", {}, {}}; }
proto::PresenceFocus on_file(std::string path) { return {proto::presence_target::File{std::move(path), {}}, {}}; }
proto::PresenceFocus on_chat(std::string pane) { return {proto::presence_target::Chat{std::move(pane)}, {}}; }

// Holds the runtime and the task set that the producers run in. The helpers block the test thread
// while the tasks make progress on the runtime.
class PresenceTasks : public ::testing::Test {
 protected:
  /// Waits at most `limit` for the next snapshot; false when none came.
  bool next(Snapshots& rx, std::chrono::milliseconds limit = 3000ms) {
    // The receiver is passed as a parameter, which the coroutine frame keeps; a capture would live
    // in the lambda object instead.
    auto wait = [](Snapshots* r) -> Task<base::Result<void>> { co_return co_await r->changed(); };
    auto got = runtime_.block_on(base::async::with_timeout(limit, wait(&rx)));
    return got.has_value();
  }
  void pause(std::chrono::milliseconds d) { runtime_.block_on(base::async::sleep(d)); }
  // Polls every 5 ms. The condition is tested before the deadline, so it gets at least one look
  // even with a limit of zero.
  template <class F>
  bool eventually(F&& ok, std::chrono::milliseconds limit = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pause(5ms);
    }
    return true;
  }

  base::async::Runtime runtime_{2};
  // A short tick makes the producer notice expiry and missing receivers well within the 3000 ms
  // limits above.
  PresenceProducerOptions fast{.tick = 10ms};
  base::async::TaskSet producers_{runtime_.executor()};  // after the runtime: ends first
};

TEST_F(PresenceTasks, ProducerWakesReceiversOnlyForARealChange) {
  auto store = new_presence_store();
  auto rx = open_presence_snapshots(store, producers_, fast);
  EXPECT_TRUE(rx.borrow()->entries.empty());  // the first snapshot is there at once

  ASSERT_TRUE(publish_presence(*store, "files", person("a"), on_file("/r/x")));
  ASSERT_TRUE(next(rx));
  EXPECT_EQ(rx.borrow()->entries.size(), 1u);

  // The same participant publishing the same focus again is no news for the watchers.
  ASSERT_TRUE(publish_presence(*store, "files", person("a"), on_file("/r/x")));
  // Withdrawing a participant who was never there succeeds, but leaves the snapshot equal to the
  // last one.
  ASSERT_TRUE(publish_presence(*store, "files", person("ghost"), std::nullopt));
  // 150 ms spans about fifteen ticks of 10 ms, so neither the two publishes nor the ticks may wake
  // the receiver.
  EXPECT_FALSE(next(rx, 150ms));

  // The entry count stays at one here; the new path alone makes the snapshot differ.
  ASSERT_TRUE(publish_presence(*store, "files", person("a"), on_file("/r/y")));
  ASSERT_TRUE(next(rx));
  EXPECT_EQ(std::get<proto::presence_target::File>(rx.borrow()->entries[0].focus.target).path, "/r/y");
}

TEST_F(PresenceTasks, AnExpiredParticipantLeavesTheSnapshotOnTheNextTickWithOneWake) {
  // Atomic because the producer reads the clock from the runtime while the test sets it.
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  auto store = new_presence_store([now] { return std::chrono::steady_clock::time_point{} + 1000h + std::chrono::seconds(now->load()); });
  ASSERT_TRUE(publish_presence(*store, "files", person("a"), on_file("/r/x")));
  // Opened after the publish, so the first snapshot already holds the participant and no wake is
  // pending for it.
  auto rx = open_presence_snapshots(store, producers_, fast);
  ASSERT_EQ(rx.borrow()->entries.size(), 1u);

  // The participant published at second 0 is still present at 14 and gone at 15, so the limit
  // itself counts as expired.
  now->store(14);
  EXPECT_FALSE(next(rx, 100ms));
  now->store(15);
  ASSERT_TRUE(next(rx));
  EXPECT_TRUE(rx.borrow()->entries.empty());
  // Pruning and the recompute it causes must add up to a single wake.
  EXPECT_FALSE(next(rx, 100ms));
}

TEST_F(PresenceTasks, ProducerEndsOnceNoReceiverIsLeft) {
  auto store = new_presence_store();
  std::weak_ptr<PresenceStore> held = store;
  {
    // The store is moved in, so the test keeps just a weak pointer and can see when the producer
    // lets go. The receiver dies with this block.
    auto rx = open_presence_snapshots(std::move(store), producers_, fast);
    pause(30ms);
    EXPECT_FALSE(held.expired());  // the producer keeps the store while someone reads
  }
  EXPECT_TRUE(eventually([&] { return held.expired(); }));
}

TEST_F(PresenceTasks, PaneChangesRecomputeAndAClosedSourceLeavesTheStoreServed) {
  auto store = new_presence_store();
  auto warnings = std::make_shared<std::atomic<int>>(0);
  auto [tx, pane_rx] = base::async::broadcast::channel<int>(4);
  PresenceProducerOptions options = fast;
  options.tick = 1h;  // only the pane and the store wake it here
  options.pane_changes = pane_changes_from(std::move(pane_rx));
  // Adds as many warnings as the counter says, which gives a change that the store knows nothing
  // about.
  options.compute = [warnings](const PresenceStore& s) {
    auto snapshot = compute_presence_snapshot(s);
    for (int i = 0; i < warnings->load(); ++i) snapshot.warnings.push_back("agent busy");
    return snapshot;
  };
  auto rx = open_presence_snapshots(store, producers_, options);
  pause(20ms);  // past the immediate first tick

  // Set before the message is sent, so the recompute that the message starts already counts one
  // warning.
  warnings->store(1);
  tx.send(1);
  ASSERT_TRUE(next(rx));
  EXPECT_EQ(rx.borrow()->warnings.size(), 1u);

  { auto gone = std::move(tx); }  // the pane's broadcast closes
  // Gives the producer time to see the closed source and drop it; the publish below then shows
  // that store changes still get through.
  pause(20ms);
  ASSERT_TRUE(publish_presence(*store, "chat", person("a"), on_chat("p1")));
  ASSERT_TRUE(next(rx));
  EXPECT_EQ(rx.borrow()->entries.size(), 1u);
}

TEST_F(PresenceTasks, BrowserFollowerPublishesAtOnceThenEachChangeAndEndsWhenClosed) {
  auto store = new_presence_store();
  // Published before the follower starts, so it must arrive with the first copy, without a further
  // change.
  ASSERT_TRUE(publish_presence(*store, "browser:v", person("a"), {{proto::presence_target::Browser{"b1", "v"}, {}}}));
  auto pane = std::make_shared<PaneShared<proto::BrowserState>>("b1", proto::BrowserState{});
  auto changes = pane->subscribe();
  base::async::TaskSet tasks(runtime_.executor());
  ASSERT_TRUE(start_presence_follower(pane, store, std::nullopt, fast, tasks));
  EXPECT_TRUE(eventually([&] { return pane->snapshot().presence.entries.size() == 1; }));

  ASSERT_TRUE(publish_presence(*store, "browser:v", person("b"), {{proto::presence_target::Browser{"b1", "v"}, {}}}));
  EXPECT_TRUE(eventually([&] { return pane->snapshot().presence.entries.size() == 2; }));

  pane->update([](proto::BrowserState& s) { s.closed = true; });
  // Closing the pane does not wake the follower, which waits on snapshots. This publish does: the
  // follower finds the pane closed and ends without copying, and the producer ends once that
  // receiver is gone.
  ASSERT_TRUE(publish_presence(*store, "browser:v", person("c"), {{proto::presence_target::Browser{"b1", "v"}, {}}}));
  EXPECT_TRUE(eventually([&] { return tasks.empty(); }));
  // Still two, not three: the last publish never reached the closed pane.
  EXPECT_EQ(pane->snapshot().presence.entries.size(), 2u);

  base::async::TaskSet none(runtime_.executor());
  EXPECT_FALSE(start_presence_follower(std::monostate{}, store, std::nullopt, fast, none));
  EXPECT_TRUE(none.empty());
}

TEST_F(PresenceTasks, FilesFollowerShowsTheWorkspacePresenceNarrowedToItsRoot) {
  proto::FilesState initial;
  initial.root = "/work/app";
  auto pane = std::make_shared<PaneShared<proto::FilesState>>("f1", initial);
  auto [workspace_tx, workspace_rx] = base::async::watch::channel<proto::PresenceSnapshot>({});
  base::async::TaskSet tasks(runtime_.executor());
  // The store passed here is not used, because a files pane with a workspace receiver starts the
  // follower alone.
  ASSERT_TRUE(start_presence_follower(pane, new_presence_store(), std::move(workspace_rx), fast, tasks));

  proto::PresenceSnapshot seen;
  seen.entries.push_back(proto::build_presence_entry("k1", proto::presence_actor::Person{person("a")}, on_file("/work/app/src/main.cpp")));
  seen.entries.push_back(proto::build_presence_entry("k2", proto::presence_actor::Person{person("b")}, on_file("/elsewhere/x")));
  ASSERT_TRUE(publish_snapshot_if_changed(workspace_tx, seen));
  EXPECT_TRUE(eventually([&] { return pane->snapshot().presence.entries.size() == 1; }));
  auto shown = pane->snapshot().presence;
  EXPECT_EQ(shown.entries[0].path, "src/main.cpp");
  // The entry src/main.cpp yields two rows, the folder src and the file itself; the entry outside
  // the root yields none.
  ASSERT_EQ(shown.files.size(), 2u);
  EXPECT_EQ(shown.files[0].path, "src");

  { auto gone = std::move(workspace_tx); }  // the workspace reader ended
  // The pane is still open, so it is the end of the snapshots that stops the follower.
  EXPECT_TRUE(eventually([&] { return tasks.empty(); }));
}

TEST(NarrowPresence, KeepsWhatLiesUnderTheFolderWithItsPathsAndTheirParents) {
  auto entry = [](std::string key, proto::PresenceTarget target) {
    // Built from the key before the next line moves the key away.
    proto::presence_actor::Person who{person(key)};
    return proto::build_presence_entry(std::move(key), std::move(who), {std::move(target), {}});
  };
  proto::PresenceSnapshot s;
  // The folder is given as "/root/" below. "/rootless" shares its first letters but is another
  // folder, and the doubled slash in "/root//README" must not reach the shown path.
  s.entries = {entry("a", proto::presence_target::File{"/root/src/a/x.cpp", 1}),
               entry("b", proto::presence_target::File{"/root/src/b.cpp", {}}),
               entry("c", proto::presence_target::File{"/rootless/c.cpp", {}}),  // a sibling, not inside
               entry("d", proto::presence_target::Chat{"p1"}),
               entry("e", proto::presence_target::File{"/root//README", {}})};
  s.warnings = {"w"};
  // A row that no entry backs; it must vanish, as the rows are rebuilt from the entries kept.
  s.files = {{"stale", {}}};
  auto out = narrow_presence_to_folder(s, "/root/");

  std::vector<std::pair<std::string, std::optional<std::string>>> entries;
  for (const auto& e : out.entries) entries.emplace_back(e.id, e.path);
  // The chat entry has no path to compare with the folder, so it is kept without one.
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                         {"a", "src/a/x.cpp"}, {"b", "src/b.cpp"}, {"d", std::nullopt}, {"e", "README"}}));

  std::vector<std::pair<std::string, std::vector<std::string>>> files;
  for (const auto& f : out.files) {
    std::vector<std::string> ids;
    for (const auto& p : f.participants) ids.push_back(p.id);
    files.emplace_back(f.path, ids);
  }
  // Entry a adds src, src/a and src/a/x.cpp; entry b adds src and src/b.cpp. Both therefore appear
  // under src. The rows are sorted by path, with README first because capitals sort before small
  // letters.
  EXPECT_EQ(files, (std::vector<std::pair<std::string, std::vector<std::string>>>{{"README", {"e"}},
                                                                                   {"src", {"a", "b"}},
                                                                                   {"src/a", {"a"}},
                                                                                   {"src/a/x.cpp", {"a"}},
                                                                                   {"src/b.cpp", {"b"}}}));
  EXPECT_EQ(out.warnings, s.warnings);
}

TEST(PresenceTarget, ChecksTheFocusAgainstThePane) {
  using K = proto::PaneKind;
  auto mounted = [](std::string_view r) { return r == "view-1"; };
  // The two refused browser cases each break one rule: a mounted view in another pane, then the
  // right pane with a view that is not mounted. The machine case names its own pane and is still
  // refused, because of its kind.
  struct Case {
    K kind;
    proto::PresenceTarget target;
    std::string expected;  // scope, or "!" + refusal
  } cases[] = {
      {K::files, proto::presence_target::File{"/r/a", {}}, "files"},
      {K::files, proto::presence_target::Chat{"f1"}, "!Presence target does not belong to this pane"},
      {K::browser, proto::presence_target::Browser{"p1", "view-1"}, "browser"},
      {K::browser, proto::presence_target::Browser{"other", "view-1"}, "!Presence target does not belong to this pane"},
      {K::browser, proto::presence_target::Browser{"p1", "view-2"}, "!Presence needs a mounted browser view"},
      {K::chat, proto::presence_target::Chat{"p1"}, "chat"},
      {K::chat, proto::presence_target::Chat{"p2"}, "!Presence target does not belong to this pane"},
      {K::machine, proto::presence_target::Chat{"p1"}, "!Presence requires a files, browser, or agent pane"},
      {K::mirror, proto::presence_target::File{"/r", {}}, "!Presence requires a files, browser, or agent pane"},
  };
  EXPECT_EQ(presence_scope(K::mirror), std::nullopt);
  for (const auto& c : cases) {
    // The pane under test is p1 throughout, so targets naming another pane must be refused.
    auto got = check_presence_target(c.kind, "p1", c.target, mounted);
    EXPECT_EQ(got ? *got : "!" + got.error().message, c.expected);
    if (got) {
      EXPECT_EQ(presence_scope(c.kind), *got);  // a withdrawal finds the same key
    }
  }
}

}  // namespace
}  // namespace olva::core::pane
