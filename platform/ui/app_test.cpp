/*
 * Exercises an application from launch to quit. Most cases use TestApp, where the test steps the
 * clock by hand, so time limits can be checked to the millisecond. The last one runs the real loop
 * on the system clock with a background thread.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/test_app.h"

using namespace std::chrono_literals;

namespace olva::ui {
namespace {

// Has no render, so open_window gives its window an empty draw function.
struct Blank {};

TEST(Application, LaunchRecordsIdentityMenusAndActivation) {
  TestApp t;
  t.launch([](App& app) {
    app.set_app_id("com.olva", "Olva");
    app.set_menus({Menu{"Edit",
                        {MenuItem{"Undo", "input::Undo", MenuRole::undo}, MenuItem{},
                         MenuItem{"Select All", "input::SelectAll", MenuRole::select_all}}}});
    app.activate(true);
  });
  EXPECT_EQ(t.app().app_id(), "com.olva");
  EXPECT_EQ(t.platform().app_name(), "Olva");
  ASSERT_EQ(t.platform().menus().size(), 1u);
  EXPECT_TRUE(t.platform().menus()[0].items[1].separator());
  EXPECT_EQ(t.platform().menus()[0].items[2].role, MenuRole::select_all);
  EXPECT_EQ(t.platform().activations(), 1);
}

// Time is stepped to 199 ms and then to 200 ms. The 150 ms work is done by the first step and the
// quit completes with it. The 300 ms work is still pending at 199 ms and is cut off at 200 ms.
TEST(Application, QuitWaitsForItsWorkAtMostTheLimit) {
  struct Case {
    const char* name;
    Duration work;
    bool finished;
  };
  for (auto c : {Case{"quick work is waited for", 150ms, true}, Case{"slow work is cut at the limit", 300ms, false}}) {
    TestApp t;
    bool finished = false;
    auto w = t.update([](App& app) {
      return app.open_window<Blank>({}, [](Window&, App& app) { return app.insert_entity(Blank{}); });
    });
    ASSERT_TRUE(w.has_value());
    auto sub = t.app().on_app_quit([&](App& app) {
      auto cx = app.to_async();
      // Everything the coroutine needs comes in as parameters, which are copied into its frame.
      // Captures would be lost, because the lambda is a temporary that is gone before the timer
      // fires.
      return [](AsyncApp cx, Duration d, bool* done) -> Task<void> {
        co_await cx.timer(d);
        *done = true;
      }(cx, c.work, &finished);
    });
    t.update([](App& app) { app.quit(); });
    EXPECT_TRUE(t.app().is_quitting()) << c.name;
    EXPECT_FALSE(t.app().has_quit()) << c.name;
    EXPECT_EQ(t.app().windows().size(), 1u) << c.name;  // windows stay while quit work runs
    t.advance_clock(199ms);
    EXPECT_EQ(t.app().has_quit(), c.finished) << c.name;
    t.advance_clock(1ms);
    EXPECT_TRUE(t.app().has_quit()) << c.name;
    EXPECT_EQ(finished, c.finished) << c.name;
    EXPECT_TRUE(t.app().windows().empty()) << c.name;
    EXPECT_TRUE(t.platform().quit_called()) << c.name;
    // This brings the clock to 1200 ms, well past the 300 ms at which the slow work would have
    // finished.
    t.advance_clock(1s);
    EXPECT_EQ(finished, c.finished) << c.name;  // dropped work does not resume later
  }
}

// No quit listener is registered, so there is nothing to wait for and no clock step is needed. A
// window opened afterwards must come back as an error.
TEST(Application, QuitWithoutWorkEndsOnTheNextTurn) {
  TestApp t;
  t.update([](App& app) {
    app.quit();
    app.quit();  // once only
  });
  EXPECT_TRUE(t.app().has_quit());
  auto late = t.update([](App& app) {
    return app.open_window<Blank>({}, [](Window&, App& app) { return app.insert_entity(Blank{}); });
  });
  EXPECT_FALSE(late.has_value());
}

// Both callbacks append to one vector, so the comparison checks the order of arrival as well as
// the contents.
TEST(Application, OpenUrlsAndNotificationClicksReachTheirCallbacks) {
  TestApp t;
  std::vector<std::string> got;
  t.launch([&](App& app) {
    app.on_open_urls([&](std::vector<std::string> urls, App&) {
      for (auto& u : urls) got.push_back(u);
    });
    app.on_notification_activated([&](const NotificationActivation& a, App&) { got.push_back(a.kind + "=" + a.value); });
  });
  t.simulate_open_urls({"olva://open/a", "olva://open/b"});
  t.simulate_notification_activated({"reminder", "r-1"});
  EXPECT_EQ(got, (std::vector<std::string>{"olva://open/a", "olva://open/b", "reminder=r-1"}));
}

TEST(Application, RunsItsLoopUntilQuitOnTheSystemClock) {
  auto application = Application::headless({.background_threads = 1});
  std::vector<std::string> log;
  application->run([&](App& app) {
    log.push_back("launched");
    // The task is detached because the launch callback returns long before it ends. It hops to the
    // background thread, waits on a timer and then quits, which is what lets run return.
    app.foreground().detach(app.spawn([&](AsyncApp cx) -> Task<void> {
      int v = co_await cx.background([] { return 5; });
      co_await cx.timer(20ms);
      log.push_back("worked " + std::to_string(v));
      (void)cx.update([](App& app) { app.quit(); });
    }));
  });
  EXPECT_EQ(log, (std::vector<std::string>{"launched", "worked 5"}));
  EXPECT_TRUE(application->app().has_quit());
}

}  // namespace
}  // namespace olva::ui
