/*
 * Exercises entities and globals through a TestApp, which each test builds for itself so that no
 * state passes between them. Changes go in through update calls, and the tests then check what
 * observers, event subscribers and release callbacks recorded in local variables. Notifications
 * and events wait until the outermost update returns, so expectations on them come after it.
 * Release takes a further step: dropping the last strong handle queues the entity, and
 * run_until_idle lets the application process that queue before the test looks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/test_app.h"

namespace olva::ui {
namespace {

struct Counter {
  int value = 0;
};

struct Changed {
  int to = 0;
};

TEST(Entities, UpdateLeasesTheEntityAndRefusesASecondLease) {
  TestApp t;
  auto counter = t.app().insert_entity(Counter{});
  base::Result<void> inner;
  auto outer = t.app().update(counter, [&](Counter& c, Context<Counter>& cx) {
    c.value = 1;
    // The outer update still holds the entity, so this lambda never runs and 99 is never written.
    // The result is kept outside the lambda to be checked after the outer update, and the final
    // read finds 1.
    inner = cx.app().update(counter, [](Counter& again, Context<Counter>&) { again.value = 99; });
    auto read = cx.app().read(counter, [](const Counter& c) { return c.value; });
    EXPECT_FALSE(read.has_value());
  });
  ASSERT_TRUE(outer.has_value());
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().message, "the entity is already being updated");
  EXPECT_EQ(inner.error().kind, base::ErrorKind::busy);
  EXPECT_EQ(*t.app().read(counter, [](const Counter& c) { return c.value; }), 1);
}

TEST(Entities, WeakHandleSaysReleasedOnceTheLastStrongHandleHasGone) {
  TestApp t;
  std::vector<int> released;
  WeakEntity<Counter> weak;
  {
    auto counter = t.app().insert_entity(Counter{7});
    weak = counter.downgrade();
    auto watch = t.app().observe_release(counter, [&](Counter& c, App&) { released.push_back(c.value); });
    // Without this, the local subscription would be destroyed at the end of the block before the
    // counter handle, since locals go in reverse order, and the release callback would be gone
    // before it was due.
    watch.detach();
    auto copy = counter;  // a second strong handle keeps it
    EXPECT_TRUE(weak.alive());
  }
  t.run_until_idle();
  // A single 7 shows that the callback ran once although two strong handles were dropped, and that
  // the value was still readable during release.
  EXPECT_EQ(released, std::vector<int>{7});
  EXPECT_FALSE(weak.upgrade().has_value());
  auto r = weak.update(t.app(), [](Counter& c, Context<Counter>&) { c.value = 1; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "entity released");
  EXPECT_EQ(t.app().entity_count(), 0u);
}

TEST(Entities, AReusedSlotIsNotReachedThroughAnOldHandle) {
  TestApp t;
  WeakEntity<Counter> old;
  {
    auto first = t.app().insert_entity(Counter{1});
    old = first.downgrade();
  }
  // The slot has to be retired before the next insert, or the second entity could not take the
  // same index.
  t.run_until_idle();
  auto second = t.app().insert_entity(Counter{2});
  EXPECT_EQ(second.id().index, old.id().index);  // the slot is reused with a new generation
  EXPECT_NE(second.id().generation, old.id().generation);
  EXPECT_FALSE(old.upgrade().has_value());
  EXPECT_EQ(*second.downgrade().read(t.app(), [](const Counter& c) { return c.value; }), 2);
}

TEST(Entities, ObserversRunOncePerChangeAfterTheUpdate) {
  TestApp t;
  auto counter = t.app().insert_entity(Counter{});
  std::vector<int> seen;
  auto sub = t.app().observe(counter, [&](Entity<Counter> c, App& app) {
    seen.push_back(*app.read(c, [](const Counter& v) { return v.value; }));
  });
  (void)t.app().update(counter, [&](Counter& c, Context<Counter>& cx) {
    for (int i = 1; i <= 3; ++i) {
      c.value = i;
      cx.notify();
    }
    EXPECT_TRUE(seen.empty());  // nothing runs while the update is under way
  });
  // Three notifies merge into one run, which reads the value as the update left it: 3, not 1 or 2.
  EXPECT_EQ(seen, std::vector<int>{3});
  (void)t.app().update(counter, [&](Counter& c, Context<Counter>& cx) {
    c.value = 4;
    cx.notify();
  });
  EXPECT_EQ(seen, (std::vector<int>{3, 4}));
  sub.cancel();
  (void)t.app().update(counter, [&](Counter&, Context<Counter>& cx) { cx.notify(); });
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Entities, EffectsRunInOrderAfterTheOutermostUpdate) {
  TestApp t;
  auto a = t.app().insert_entity(Counter{});
  auto b = t.app().insert_entity(Counter{});
  std::vector<std::string> order;
  auto sa = t.app().observe(a, [&](Entity<Counter>, App&) { order.push_back("observe a"); });
  auto sb = t.app().subscribe<Changed>(b, [&](Entity<Counter>, const Changed& e, App&) {
    order.push_back("event b " + std::to_string(e.to));
  });
  // This makes one outermost update around everything below. Were the update of a outermost, its
  // effects would run as it ended, ahead of the "deferred" entry being queued.
  t.app().update_app([&](App& app) {
    (void)app.update(a, [&](Counter&, Context<Counter>& cx) {
      cx.notify();
      (void)cx.app().update(b, [&](Counter& c, Context<Counter>& bx) {
        c.value = 5;
        bx.emit(Changed{5});
      });
      order.push_back("inner update done");
    });
    app.defer([&](App&) { order.push_back("deferred"); });
    order.push_back("outer update done");
  });
  // Effects keep the order they were queued in: the notify on a, the event from b, then the
  // deferred call. Both "done" entries come first because they are pushed directly.
  EXPECT_EQ(order, (std::vector<std::string>{"inner update done", "outer update done", "observe a", "event b 5",
                                             "deferred"}));
}

TEST(Entities, AViewObservingAnotherIsUpdatedAndStopsWithItsSubscription) {
  // The mirror owns its subscription, so the observation ends when the entity is released.
  struct Mirror {
    int copy = 0;
    Subscription watch;
  };
  TestApp t;
  auto source = t.app().insert_entity(Counter{});
  auto mirror = t.app().new_entity<Mirror>([&](Context<Mirror>& cx) {
    Mirror m;
    m.watch = cx.observe(source, [](Mirror& self, Entity<Counter> s, Context<Mirror>& cx) {
      self.copy = *cx.app().read(s, [](const Counter& c) { return c.value; });
    });
    return m;
  });
  (void)t.app().update(source, [](Counter& c, Context<Counter>& cx) {
    c.value = 3;
    cx.notify();
  });
  EXPECT_EQ(*t.app().read(mirror, [](const Mirror& m) { return m.copy; }), 3);
  WeakEntity<Mirror> weak = mirror.downgrade();
  // Drops the sole strong handle; the weak one taken above does not keep the mirror alive.
  mirror = {};
  t.run_until_idle();
  EXPECT_FALSE(weak.alive());
  (void)t.app().update(source, [](Counter& c, Context<Counter>& cx) {
    c.value = 4;
    cx.notify();  // the released mirror's subscription has gone with it
  });
}

TEST(Entities, EventsReachOnlySubscribersOfTheirType) {
  struct Other {};
  TestApp t;
  auto e = t.app().insert_entity(Counter{});
  int changed = 0, other = 0;
  auto s1 = t.app().subscribe<Changed>(e, [&](Entity<Counter>, const Changed&, App&) { ++changed; });
  auto s2 = t.app().subscribe<Other>(e, [&](Entity<Counter>, const Other&, App&) { ++other; });
  (void)t.app().update(e, [](Counter&, Context<Counter>& cx) {
    cx.emit(Changed{1});
    cx.emit(Changed{2});  // events are not merged: each one is delivered
  });
  EXPECT_EQ(changed, 2);
  EXPECT_EQ(other, 0);
}

TEST(Globals, SetUpdateObserveAndRemove) {
  struct Theme {
    std::string name = "light";
  };
  TestApp t;
  EXPECT_FALSE(t.app().has_global<Theme>());
  EXPECT_EQ(t.app().try_global<Theme>(), nullptr);
  // Updating an absent global fails rather than creating one.
  auto missing = t.app().update_global<Theme>([](Theme&, App&) {});
  EXPECT_FALSE(missing.has_value());
  int changes = 0;
  auto sub = t.app().observe_global<Theme>([&](App&) { ++changes; });
  t.app().set_global(Theme{});
  // Setting the global for the first time counts as a change, even though the observer was
  // registered before it existed.
  EXPECT_EQ(changes, 1);
  base::Result<void> nested;
  auto r = t.app().update_global<Theme>([&](Theme& th, App& app) {
    th.name = "dark";
    // Refused while the outer update holds the theme, so changes rises by one, from 1 to 2.
    nested = app.update_global<Theme>([](Theme&, App&) {});
    return th.name.size();
  });
  EXPECT_EQ(*r, 4u);
  EXPECT_FALSE(nested.has_value());
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(t.app().global<Theme>().name, "dark");
  auto removed = t.app().remove_global<Theme>();
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->name, "dark");
  EXPECT_FALSE(t.app().has_global<Theme>());
  // After removal this yields a default-built Theme, hence "light" and not the removed "dark".
  EXPECT_EQ(t.app().default_global<Theme>().name, "light");
}

}  // namespace
}  // namespace olva::ui
