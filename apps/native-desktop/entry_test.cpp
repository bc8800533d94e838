/*
 * Checks the mode choice as a plain function and the application set-up through ui::TestApp, which
 * stands in for the platform. The set-up tests launch a fresh app through set_up_application, then
 * look at what the platform received or simulate keys, menu choices and window closing. The signal
 * handling and runtime creation of run_desktop are not exercised here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native-desktop/actions.h"
#include "native-desktop/desktop.h"
#include "native-desktop/entry.h"
#include "ui/frame.h"
#include "ui/input_actions.h"
#include "ui/runtime_bridge.h"
#include "ui/test_app.h"
#include "ui/text_selection.h"

namespace olva::native_desktop {
namespace {

// The cases vary one property at a time: an extra word, letter case, order, a missing word and no
// words. The last two also show that short lists are handled without reading past their end.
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

// LaunchState{} carries a null runtime pointer, so the RuntimeHandle check shows that the handle
// was installed, not that a runtime runs.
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
  // Frame paths join element ids from the root down, so renaming an id in WindowRoot::render
  // breaks these lookups.
  auto bar = frame.bounds_of("window/titlebar");
  ASSERT_TRUE(bar);
  // 2.25 rem at 16 pixels per rem is 36, and the workspace starts right below at the same figure.
  EXPECT_EQ(bar->size, (ui::Size{ui::kDefaultWindowSize.width, 36}));
  EXPECT_EQ(frame.find("window/titlebar/title")->text->spec().text, "Olva");
  EXPECT_EQ(frame.bounds_of("window/workspace")->origin.y, 36);
  t.simulate_close(windows[0]);
  EXPECT_TRUE(t.app().has_quit());
}

// Follows the early return of set_up_application: the platform refuses the window, and the app
// must quit instead of staying alive with nothing to close.
TEST(DesktopSetUp, AFirstWindowThatCannotOpenQuits) {
  ui::TestApp t;
  t.platform().fail_next_window(base::Error("no display"));
  t.launch([](ui::App& app) { set_up_application(LaunchState{}, app); });
  EXPECT_TRUE(t.app().windows().empty());
  EXPECT_TRUE(t.app().has_quit());
}

TEST(DesktopSetUp, BindsTheClipboardKeysInTheirViewsAndCtrlQQuits) {
  ui::TestApp t;
  t.launch([](ui::App& app) { set_up_application(LaunchState{}, app); });
  // Builds a context stack of one entry, so a binding that needs Root does not match in the rows
  // for single views.
  auto in = [](const char* context) { return std::vector<ui::KeyContext>{*ui::KeyContext::parse(context)}; };
  // nullopt means that no binding may match. The rows cover both sides of the split: ctrl-c finds
  // nothing in Terminal but copies in Root, and ctrl-q works in FileTree because it was bound
  // without a context.
  struct Row {
    const char* keys;
    const char* context;
    std::optional<ui::AnyAction> action;
  } rows[] = {
      {"ctrl-c", "ChatTranscript", ui::input::Copy{}},  {"ctrl-x", "ChatTranscript", std::nullopt},
      {"ctrl-x", "FileTree", ui::input::Cut{}},         {"ctrl-v", "FileTree", ui::input::Paste{}},
      {"ctrl-c", "Terminal", std::nullopt},             {"ctrl-shift-c", "Terminal", ui::input::Copy{}},
      {"ctrl-shift-v", "Terminal", ui::input::Paste{}}, {"ctrl-q", "FileTree", Quit{}},
      {"ctrl-c", "Root", ui::input::Copy{}},
  };
  for (const Row& r : rows)
    EXPECT_EQ(t.app().keymap().match(*ui::parse_keystrokes(r.keys), in(r.context)).action, r.action)
        << r.keys << " in " << r.context;
  // Builds the action from its name alone, the route that menu items depend on.
  EXPECT_EQ(*t.app().actions().build("olva::NewWindow"), ui::AnyAction(NewWindow{}));
  // Every menu item names a registered action.
  for (const ui::Menu& m : t.platform().menus())
    for (const ui::MenuItem& item : m.items)
      if (!item.separator()) EXPECT_TRUE(t.app().actions().contains(item.action)) << item.action;
  EXPECT_EQ(t.app().perform_menu_action("olva::NoSuchThing").error().message, "no action is named olva::NoSuchThing");
  // The lookups above leave the app running; this press sends the key through the window to the
  // Quit handler.
  t.simulate_keystrokes(t.app().windows()[0], "ctrl-q");
  EXPECT_TRUE(t.app().has_quit());
}

TEST(DesktopSetUp, CtrlCCopiesTheWindowsTextSelection) {
  ui::TestApp t;
  t.launch([](ui::App& app) { set_up_application(LaunchState{}, app); });
  ui::AnyWindowHandle w = t.app().windows()[0];
  // A known clipboard text makes an unwanted write visible when ctrl-c finds no selection.
  t.app().write_to_clipboard({"before", std::nullopt});
  t.simulate_keystrokes(w, "ctrl-c");  // nothing selected: the clipboard stays
  EXPECT_EQ(t.app().read_from_clipboard()->text, "before");

  // The entity is wholly selected from the start, so no mouse drag is needed. The copy is expected
  // without the surrounding spaces: "  hello  " gives "hello".
  auto text = t.app().insert_entity(ui::SelectableTextState{.text = "  hello  ", .wholly_selected = true});
  // The text must be registered for this window id, since the root's Copy handler looks up the
  // selection by window.
  t.update([&](ui::App& app) {
    ui::SelectableLayout layout;
    layout.bounds = {{0, 40}, {100, 20}};
    ui::register_selectable_text(layout, text, w.id(), app);
  });
  t.simulate_keystrokes(w, "ctrl-c");
  EXPECT_EQ(t.app().read_from_clipboard()->text, "hello");
}

TEST(DesktopSetUp, TheQuitMenuItemQuits) {
  ui::TestApp t;
  t.launch([](ui::App& app) { set_up_application(LaunchState{}, app); });
  EXPECT_TRUE(t.app().perform_menu_action("olva::Quit"));
  // Lets pending work finish before the quit state is read.
  t.run_until_idle();
  EXPECT_TRUE(t.app().has_quit());
}

}  // namespace
}  // namespace olva::native_desktop
