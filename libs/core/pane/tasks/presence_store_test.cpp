/*
 * Checks the presence store through its public functions: which identities it takes, how keys are
 * built and ordered, when the change counter moves, and when participants expire or are refused.
 * The tests about time give the store a clock they move by hand, so exact edges such as 14.999 s
 * against 15 s are reached without sleeping. The last test reads the store through
 * compute_presence_snapshot.
 */
#include "core/pane/tasks/presence_store.h"

#include <gtest/gtest.h>

#include "core/pane/tasks/presence_snapshot.h"

namespace olva::core::pane {
namespace {

namespace proto = protocol;
using namespace std::chrono_literals;

/// A monotonic clock the test moves by hand.
struct FakeClock {
  // The time is shared through a pointer, so the function handed to the store sees later calls of
  // advance(). Starting 1000 h after the epoch leaves room to step the clock back.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1000h);
  PresenceClock clock() const {
    return [n = now] { return *n; };
  }
  void advance(std::chrono::steady_clock::duration d) { *now += d; }
};

proto::PresenceIdentity person(std::string id, std::string name = "Ann Lee") { return {std::move(id), std::move(name), {}, {}}; }

proto::PresenceFocus on_file(std::string path) {
  return {proto::presence_target::File{std::move(path), 3}, proto::PresenceActivity::editing};
}

constexpr std::string_view kNeedsId = "Presence needs a participant ID and display name";

// The cases sit on both sides of the limits: an id of 128 bytes passes and 129 fails, a name of
// 256 passes and 257 fails. Names made of white space alone are refused as well. Each case gets a
// new store, so a size of 0 after a refusal shows that nothing was stored.
TEST(PresenceStore, IdentityLimits) {
  struct Case {
    std::string id, name;
    bool accepted;
  } cases[] = {
      {std::string(128, 'i'), "Ann", true},  {std::string(129, 'i'), "Ann", false},
      {"", "Ann", false},                    {"a", std::string(256, 'n'), true},
      {"a", std::string(257, 'n'), false},   {"a", " \t \t", false},
      {"a", "\u3000", false},  // ideographic space is white space too
  };
  for (const auto& c : cases) {
    auto store = new_presence_store();
    auto r = publish_presence(*store, "files", person(c.id, c.name), on_file("/r/a.txt"));
    EXPECT_EQ(r.has_value(), c.accepted) << c.id.size() << " " << c.name.size();
    if (!c.accepted) {
      EXPECT_EQ(r.error().message, kNeedsId);
      EXPECT_EQ(store->size(), 0u);
    }
  }
}

// Four publishes leave three entries, because the last reuses the key "files:person:b" and
// replaces its focus with "/r/c". The same person id under another scope is a separate
// participant. Order follows the whole key, so "browser:..." comes before "files:...".
TEST(PresenceStore, EntriesAreKeyedByScopeAndIdInKeyOrder) {
  auto store = new_presence_store();
  ASSERT_TRUE(publish_presence(*store, "files", person("b"), on_file("/r/a")));
  ASSERT_TRUE(publish_presence(*store, "browser:v1", person("b"), on_file("/r/a")));
  ASSERT_TRUE(publish_presence(*store, "files", person("a", "Bo Ek"), on_file("/r/b")));
  ASSERT_TRUE(publish_presence(*store, "files", person("b", "Ann Lee"), on_file("/r/c")));  // refresh
  auto entries = store->entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, "browser:v1:person:b");
  EXPECT_EQ(entries[1].id, "files:person:a");
  EXPECT_EQ(entries[2].id, "files:person:b");
  EXPECT_EQ(std::get<proto::presence_target::File>(entries[2].focus.target).path, "/r/c");
  EXPECT_EQ(entries[1].label, "Bo Ek editing");
  EXPECT_EQ(entries[1].initials, "BE");
}

TEST(PresenceStore, AbsentFocusWithdrawsAndAlwaysSignals) {
  auto store = new_presence_store();
  auto changes = store->changes();
  ASSERT_TRUE(publish_presence(*store, "files", person("a"), on_file("/r/a")));
  EXPECT_TRUE(changes.has_changed());
  (void)changes.borrow_and_update();

  ASSERT_TRUE(publish_presence(*store, "files", person("a"), std::nullopt));
  EXPECT_EQ(store->size(), 0u);
  // The counter starts at 0; the first publish made it 1 and this withdrawal makes it 2.
  // borrow_and_update also marks the value as seen, so later has_changed() calls report new
  // changes alone.
  EXPECT_EQ(*changes.borrow_and_update(), 2u);

  // Withdrawing nobody still moves the version, by exactly one.
  ASSERT_TRUE(publish_presence(*store, "files", person("ghost"), std::nullopt));
  EXPECT_EQ(*changes.borrow_and_update(), 3u);

  // A refusal changes nothing and signals nothing.
  ASSERT_FALSE(publish_presence(*store, "files", person(""), on_file("/r/a")));
  EXPECT_FALSE(changes.has_changed());
}

TEST(PresenceStore, ParticipantsExpireFifteenSecondsAfterTheirLastPublish) {
  FakeClock clock;
  auto store = new_presence_store(clock.clock());
  ASSERT_TRUE(publish_presence(*store, "files", person("steady"), on_file("/r/a")));
  ASSERT_TRUE(publish_presence(*store, "files", person("gone"), on_file("/r/b")));
  // The publishes fall at 10, 20 and 30 s. At 10 s "gone" is still young enough; at 20 s the
  // publish itself prunes it, which is why the explicit prune finds nothing to drop. "steady" is
  // never more than 10 s old when the table is pruned.
  for (int i = 0; i < 3; ++i) {
    clock.advance(10s);
    ASSERT_TRUE(publish_presence(*store, "files", person("steady"), on_file("/r/a")));
    EXPECT_FALSE(prune_expired_presence(*store));
  }
  // "gone" published 30 s ago but was pruned on the publish at 20 s (15 s or more old).
  ASSERT_EQ(store->size(), 1u);
  EXPECT_EQ(store->entries()[0].id, "files:person:steady");

  // Subscribing here, after the five publishes, makes the current version count as seen, so
  // has_changed() reports just what the prunes below do.
  auto changes = store->changes();
  const std::uint64_t before = *changes.borrow();
  clock.advance(14s + 999ms);
  EXPECT_FALSE(prune_expired_presence(*store));
  EXPECT_FALSE(changes.has_changed());
  // "steady" was last published at 30 s, so this step takes its age from 14.999 s to exactly 15 s.
  // The limit itself counts as expired.
  clock.advance(1ms);
  EXPECT_TRUE(prune_expired_presence(*store));
  EXPECT_EQ(store->size(), 0u);
  EXPECT_EQ(*changes.borrow(), before + 1);
}

// The entry is stamped at 1000 h and the clock then reads 999 h. A stamp later than the current
// time is not treated as expired, so nobody drops out when the clock steps back.
TEST(PresenceStore, ATimeAfterNowIsKept) {
  FakeClock clock;
  auto store = new_presence_store(clock.clock());
  ASSERT_TRUE(publish_presence(*store, "files", person("a"), on_file("/r/a")));
  clock.advance(-1h);  // the clock went back
  EXPECT_FALSE(prune_expired_presence(*store));
  EXPECT_EQ(store->size(), 1u);
}

TEST(PresenceStore, ParticipantLimitCountsAfterPruning) {
  FakeClock clock;
  auto store = new_presence_store(clock.clock());
  ASSERT_TRUE(publish_presence(*store, "files", person("old"), on_file("/r/a")));
  clock.advance(5s);
  // "old" and these 255 fill the table to its limit of 256. They are stamped 5 s after "old", so
  // that later one participant can expire alone.
  for (int i = 1; i < 256; ++i) ASSERT_TRUE(publish_presence(*store, "files", person("p" + std::to_string(i)), on_file("/r/a")));
  ASSERT_EQ(store->size(), 256u);

  auto refused = publish_presence(*store, "files", person("new"), on_file("/r/a"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "This pane has too many presence participants");
  EXPECT_TRUE(publish_presence(*store, "files", person("p7"), on_file("/r/b")));  // a known key may refresh

  clock.advance(10s);  // "old" is now 15 s old
  // At 15 s the publish prunes "old" before it checks the limit, while the others are at most 10 s
  // old. The count drops to 255, "new" takes the free place, and the table is full again.
  EXPECT_TRUE(publish_presence(*store, "files", person("new"), on_file("/r/a")));
  EXPECT_EQ(store->size(), 256u);
}

// "z" is published before "a", so finding "a" first shows that the order comes from the keys and
// not from the time of publishing.
TEST(PresenceSnapshot, ComputedFromTheStoreInKeyOrder) {
  auto store = new_presence_store();
  ASSERT_TRUE(publish_presence(*store, "files", person("z"), on_file("/r/a")));
  ASSERT_TRUE(publish_presence(*store, "files", person("a"), on_file("/r/a")));
  auto snapshot = compute_presence_snapshot(*store);
  ASSERT_EQ(snapshot.entries.size(), 2u);
  EXPECT_EQ(snapshot.entries[0].id, "files:person:a");
  EXPECT_TRUE(snapshot.warnings.empty());
  EXPECT_TRUE(snapshot.files.empty());
}

}  // namespace
}  // namespace olva::core::pane
