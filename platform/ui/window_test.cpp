/*
 * Opens windows on a simulated platform and checks their placement, events, redraws, closing and
 * frame recording. open() puts a render-counting root view in a window and returns its handle; the
 * tests go back through that handle to reach the Window, or the root view along with it. What
 * observers and render counts gathered is compared after each simulated event. Where an event is
 * raised on the native window itself, the app runs until idle before the check. The last test
 * needs no app and drives a FrameRecorder directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/test_app.h"

using namespace std::chrono_literals;

namespace olva::ui {
namespace {

// Returns no elements, so its count is simply how often the window has been drawn.
struct View {
  int renders = 0;
  void render(Window&, Context<View>&) { ++renders; }
};

// Hands back the result unchecked, so that a test can examine a failed open; the others assert it
// before they dereference it.
base::Result<WindowHandle<View>> open(TestApp& t, WindowOptions options = {}) {
  return t.update([&](App& app) {
    return app.open_window<View>(options, [](Window&, App& app) { return app.insert_entity(View{}); });
  });
}

Display display(std::uint32_t id, Bounds bounds, std::uint8_t tag) {
  Display d;
  d.id = DisplayId{id};
  // The optional needs a value before a byte of it can be set; the last byte then tells one
  // display from another.
  d.uuid = DisplayUuid{};
  (*d.uuid)[15] = tag;
  d.bounds = bounds;
  return d;
}

TEST(Windows, OptionsChooseTheDisplayAndTheBounds) {
  TestApp t;
  auto hidpi = display(2, {{1920, 0}, {2560, 1440}}, 2);
  hidpi.scale_factor = 2;
  t.platform().set_displays({display(1, {{0, 0}, {1920, 1080}}, 1), hidpi}, DisplayId{1});
  ASSERT_EQ(t.app().displays().size(), 2u);
  EXPECT_EQ(t.app().primary_display()->id, DisplayId{1});
  EXPECT_EQ((*t.app().find_display(DisplayId{2})->uuid)[15], 2);

  struct Case {
    const char* name;
    WindowOptions options;
    Bounds bounds;
    DisplayId display;
    float scale = 1;
  };
  // Centred means half the space left over: (1920 - 1024) / 2 = 448 and (1080 - 700) / 2 = 190.
  // The second display starts at x 1920, so its window sits at 1920 + (2560 - 1024) / 2 = 2688 and
  // (1440 - 700) / 2 = 370. In the last case only the size is raised; the origin stays at 10, 20.
  std::vector<Case> cases = {
      {"no bounds: default size centred on the primary display", {}, {{448, 190}, kDefaultWindowSize}, DisplayId{1}},
      {"a display asked for", {.display = DisplayId{2}}, {{1920 + 768, 370}, kDefaultWindowSize}, DisplayId{2}, 2},
      {"a display no longer connected", {.display = DisplayId{9}}, {{448, 190}, kDefaultWindowSize}, DisplayId{1}},
      {"bounds given, raised to the minimum size",
       {.bounds = WindowBounds{.bounds = {{10, 20}, {300, 200}}}, .min_size = Size{480, 500}},
       {{10, 20}, {480, 500}},
       DisplayId{1}},
  };
  for (auto& c : cases) {
    auto w = open(t, c.options);
    ASSERT_TRUE(w.has_value()) << c.name;
    auto got = t.app().update_window(*w, [](Window& win, App&) {
      return std::tuple(win.bounds(), win.display(), win.scale_factor());
    });
    EXPECT_EQ(std::get<0>(*got), c.bounds) << c.name;
    EXPECT_EQ(std::get<1>(*got), c.display) << c.name;
    EXPECT_EQ(std::get<2>(*got), c.scale) << c.name;
  }
}

TEST(Windows, KeepsTitleBarBackgroundRemSizeAndZoom) {
  TestApp t;
  auto w = open(t, {.titlebar = TitlebarOptions{.title = "Olva", .custom = true},
                    .background = WindowBackground::blurred});
  ASSERT_TRUE(w.has_value());
  (void)t.app().update_window(*w, [](Window& win, App&) {
    EXPECT_TRUE(win.custom_titlebar());
    EXPECT_EQ(win.background(), WindowBackground::blurred);
    EXPECT_EQ(win.title(), "Olva");
    EXPECT_EQ(win.rem_size(), 16);
    // Zoom is clamped to 0.5 through 2.0, so 3 becomes 2 and 0.1 becomes 0.5.
    win.set_zoom(3);
    EXPECT_EQ(win.zoom(), 2);
    win.set_zoom(0.1f);
    EXPECT_EQ(win.zoom(), 0.5f);
    win.set_rem_size(20);
    // The zoom is still 0.5 from the call above: 20 * 0.5 = 10.
    EXPECT_EQ(win.effective_rem_size(), 10);
  });
  // The Window's constructor only keeps its own copy of the title, so the native one is checked
  // separately.
  EXPECT_EQ(t.native(*w).title(), "Olva");
}

TEST(Windows, BoundsEventsAndRestorableBounds) {
  TestApp t;
  auto w = open(t, {.bounds = WindowBounds{.bounds = {{100, 100}, {800, 600}}}});
  ASSERT_TRUE(w.has_value());
  std::vector<WindowBounds> seen;
  auto sub = t.app().observe_window_bounds(*w, [&](Window& win, App&) { seen.push_back(win.window_bounds()); });
  t.simulate_bounds(*w, {{120, 100}, {800, 600}});
  t.simulate_bounds(*w, {{120, 100}, {800, 600}});  // no change, no event
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bounds.origin.x, 120);

  t.native(*w).simulate_maximize();
  t.run_until_idle();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].state, WindowBounds::State::maximized);
  EXPECT_EQ(seen[1].bounds, (Bounds{{120, 100}, {800, 600}}));  // what it returns to
  // While maximized, bounds() covers the whole 1920 by 1080 display, whereas window_bounds() still
  // held the 800 by 600 to return to.
  auto now = t.app().update_window(*w, [](Window& win, App&) { return win.bounds(); });
  EXPECT_EQ(*now, (Bounds{{0, 0}, {1920, 1080}}));
  t.native(*w).simulate_restore();
  t.run_until_idle();
  EXPECT_EQ(seen.back().state, WindowBounds::State::windowed);
  EXPECT_EQ(seen.back().bounds, (Bounds{{120, 100}, {800, 600}}));
}

TEST(Windows, TheActiveWindowFollowsActivation) {
  TestApp t;
  auto a = open(t);
  auto b = open(t, {.focus = false});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(t.app().active_window(), std::optional<AnyWindowHandle>(*a));
  std::vector<bool> a_active;
  auto sub = t.app().observe_window_activation(*a, [&](Window& w, App&) { a_active.push_back(w.is_active()); });
  t.simulate_activate(*b);
  EXPECT_EQ(t.app().active_window(), std::optional<AnyWindowHandle>(*b));
  t.platform().simulate_deactivate_all();
  t.run_until_idle();
  EXPECT_FALSE(t.app().active_window().has_value());
  // One entry only: a went inactive when b was activated, so deactivating everything later changed
  // nothing for it.
  EXPECT_EQ(a_active, std::vector<bool>{false});
  // The list keeps the order of opening; activating b did not move it to the front.
  EXPECT_EQ(t.app().windows(), (std::vector<AnyWindowHandle>{*a, *b}));
}

TEST(Windows, LifecycleFromOpenToClose) {
  TestApp t;
  std::vector<WindowId> closed;
  auto sub = t.app().on_window_closed([&](App& app, WindowId id) {
    closed.push_back(id);
    // The closing window has already left windows() when this runs, so closing the last one finds
    // the list empty and quits.
    if (app.windows().empty()) app.quit();
  });
  auto a = open(t);
  auto b = open(t, {.focus = false});  // a stays active: nothing else asks it to redraw
  ASSERT_TRUE(a && b);
  auto view = a->root(t.app());
  ASSERT_TRUE(view.has_value());
  WeakEntity<View> weak_view = view->downgrade();
  // Drops the strong handle. Held any longer, it would keep the view alive after its window
  // closed, and the weak_view check below would fail.
  view = std::unexpected(base::Error("dropped"));

  // Drawn once on opening, then again only when the root view changes.
  auto renders = [&] { return *weak_view.read(t.app(), [](const View& v) { return v.renders; }); };
  EXPECT_EQ(renders(), 1);
  t.run_until_idle();
  EXPECT_EQ(renders(), 1);
  (void)a->update(t.app(), [](View&, Window&, Context<View>& cx) { cx.notify(); });
  t.run_until_idle();
  EXPECT_EQ(renders(), 2);

  t.simulate_close(*a);
  EXPECT_EQ(closed, std::vector<WindowId>{a->id()});
  EXPECT_FALSE(weak_view.alive());  // the root view went with its window
  auto gone = a->update(t.app(), [](View&, Window&, Context<View>&) {});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "window not found");
  EXPECT_FALSE(t.app().is_quitting());

  // Closing from inside an update takes effect once the update has ended.
  (void)t.app().update_window(*b, [](Window& w, App& app) {
    w.remove_window();
    // a is closed already and b leaves the list as soon as its removal is requested, though the
    // closed callback comes later.
    EXPECT_EQ(app.windows().size(), 0u);
  });
  t.run_until_idle();
  EXPECT_EQ(closed.size(), 2u);
  EXPECT_TRUE(t.app().has_quit());
  EXPECT_TRUE(t.platform().quit_called());
}

TEST(Windows, AChangeOfAnEntityTheWindowDrewRedrawsIt) {
  struct Label {
    std::string text;
  };
  struct Panel {
    Entity<Label> label;
    bool shows_label = true;
    int renders = 0;
    void render(Window&, Context<Panel>& cx) {
      ++renders;
      // The value is thrown away: reading the label during render is what ties it to the window's
      // redraws.
      if (shows_label) (void)cx.app().read(label, [](const Label& l) { return l.text.size(); });
    }
  };
  TestApp t;
  auto label = t.app().insert_entity(Label{"a"});
  auto w = t.update([&](App& app) {
    return app.open_window<Panel>({}, [&](Window&, App& app) { return app.insert_entity(Panel{label}); });
  });
  ASSERT_TRUE(w.has_value());
  // Looks at the count without notifying, so that counting causes no redraw of its own.
  auto renders = [&] { return *w->update(t.app(), [](Panel& p, Window&, Context<Panel>&) { return p.renders; }); };
  auto change_label = [&] {
    (void)t.app().update(label, [](Label& l, Context<Label>& cx) {
      l.text += "b";
      cx.notify();
    });
    t.run_until_idle();
  };
  EXPECT_EQ(renders(), 1);
  change_label();
  EXPECT_EQ(renders(), 2);
  (void)w->update(t.app(), [](Panel& p, Window&, Context<Panel>& cx) {
    // The render this triggers skips the read, which ends the tie made by the earlier frames.
    p.shows_label = false;
    cx.notify();
  });
  t.run_until_idle();
  EXPECT_EQ(renders(), 3);
  change_label();  // no longer drawn by the window: no redraw
  EXPECT_EQ(renders(), 3);
}

TEST(Windows, AWindowThatCannotOpenGivesTheBackendsError) {
  TestApp t;
  // Only one open fails; the second open at the end of the test succeeds.
  t.platform().fail_next_window(base::Error(base::ErrorKind::unavailable, "no display"));
  auto w = open(t);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message, "no display");
  EXPECT_EQ(t.app().entity_count(), 0u);  // the root view was never built
  EXPECT_TRUE(open(t).has_value());
}

TEST(Windows, FramesAreRecordedWhileTheSwitchIsOn) {
  TestApp t;
  auto w = open(t);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(t.recorder().total(), 0u);  // off: the first frame was not recorded
  t.recorder().set_enabled(true);
  // Taken before the clock moves on, so requested_at has to be the time of the request, not one 5
  // ms later.
  auto asked = t.now();
  (void)w->update(t.app(), [](View&, Window&, Context<View>& cx) { cx.notify(); });
  t.advance_clock(5ms);
  auto [frames, total] = t.recorder().since(0);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(total, 1u);
  EXPECT_EQ(frames[0].window_id, w->id());
  EXPECT_EQ(frames[0].requested_at, std::optional<Instant>(asked));
}

TEST(FrameRecorder, KeepsTheNewestRecordsAndCountsAll) {
  FrameRecorder r(4);
  r.record({.window_id = 1});  // off: dropped
  r.set_enabled(true);
  // Six records into room for four: 1 and 2 are pushed out and 3 to 6 remain. The total still says
  // 6, without the one dropped while recording was off.
  for (WindowId i = 1; i <= 6; ++i) r.record({.window_id = i});
  auto ids = [](const std::vector<FrameTiming>& v) {
    std::vector<WindowId> out;
    for (auto& f : v) out.push_back(f.window_id);
    return out;
  };
  struct Case {
    std::uint64_t cursor;
    std::vector<WindowId> want;
  };
  // A cursor is the total a reader has already seen. From 0 it gets the four that are left, from 4
  // just records 5 and 6, and at or beyond the total nothing.
  for (auto c : std::vector<Case>{{0, {3, 4, 5, 6}}, {4, {5, 6}}, {6, {}}, {9, {}}}) {
    auto [got, total] = r.since(c.cursor);
    EXPECT_EQ(ids(got), c.want) << c.cursor;
    EXPECT_EQ(total, 6u);
  }
  r.clear();
  EXPECT_EQ(r.total(), 0u);
  // Clearing resets the count but leaves recording on, so this record is kept and a cursor of 0
  // finds it.
  r.record({.window_id = 7});
  EXPECT_EQ(ids(r.since(0).first), std::vector<WindowId>{7});
}

}  // namespace
}  // namespace olva::ui
