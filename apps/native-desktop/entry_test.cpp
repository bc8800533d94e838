#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native-desktop/desktop.h"
#include "native-desktop/entry.h"
#include "ui/frame.h"
#include "ui/runtime_bridge.h"
#include "ui/test_app.h"

namespace olva::native_desktop {
namespace {

TEST(DesktopEntry, OnlyExactlyRemindersRunIsHeadless) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  };
  for (const auto& c : std::vector<Case>{
           {{"reminders", "run"}, Mode::headless_reminders},
           {{"reminders", "run", "extra"}, Mode::windowed},
           {{"Reminders", "run"}, Mode::windowed},
           {{"run", "reminders"}, Mode::windowed},
           {{"reminders"}, Mode::windowed},
           {{}, Mode::windowed},
       }) {
    EXPECT_EQ(choose_mode(c.args), c.mode) << testing::PrintToString(c.args);
  }
}

TEST(DesktopSetUp, OpensOneWindowAndQuitsWhenTheLastCloses) {
  ui::TestApp t;
  t.launch([](ui::App& app) { set_up_application(LaunchState{}, app); });
  EXPECT_EQ(t.platform().app_id(), "com.olva");
  EXPECT_EQ(t.platform().app_name(), "Olva");
  ASSERT_EQ(t.platform().menus().size(), 3u);
  EXPECT_EQ(t.platform().menus()[0].items[0].text, "Settings\u2026");
  EXPECT_EQ(t.platform().menus()[2].items.back().action, "olva::Dictate");
  EXPECT_EQ(t.platform().activations(), 1);
  auto windows = t.app().windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_TRUE(t.app().try_global<ui::RuntimeHandle>() != nullptr);
  // The window draws its own title bar over the workspace.
  const ui::Frame& frame = t.frame(windows[0]);
  auto bar = frame.bounds_of("window/titlebar");
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->size, (ui::Size{ui::kDefaultWindowSize.width, 36}));
  EXPECT_EQ(frame.find("window/titlebar/title")->text->spec().text, "Olva");
  EXPECT_EQ(frame.bounds_of("window/workspace")->origin.y, 36);
  t.simulate_close(windows[0]);
  EXPECT_TRUE(t.app().has_quit());
}

TEST(DesktopSetUp, AFirstWindowThatCannotOpenQuits) {
  ui::TestApp t;
  t.platform().fail_next_window(base::Error("no display"));
  t.launch([](ui::App& app) { set_up_application(LaunchState{}, app); });
  EXPECT_TRUE(t.app().windows().empty());
  EXPECT_TRUE(t.app().has_quit());
}

}  // namespace
}  // namespace olva::native_desktop
