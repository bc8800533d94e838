// The window-wide text selection on the test application: texts registered each frame by the root
// view, pointer gestures through the window's real dispatch, roles, scopes, copying, word and line
// selection, the sweep of texts no longer drawn and the autoscroll speed near a text's edges.
#include "ui/text_selection.h"

#include <gtest/gtest.h>

#include "ui/autoscroll.h"
#include "ui/frame.h"
#include "ui/test_app.h"

namespace olva::ui {
namespace {

constexpr float kAdvance = 10;  // every character is 10 px wide

/// A text of one line at (10, top), 300 by 40, whose characters are 10 px wide.
struct FakeText {
  Entity<SelectableTextState> state;
  float top = 0;
  std::uint64_t order = 0;
  SelectionScopeId scope = 0;
  bool drawn = true;
  SelectableLayout layout() const {
    SelectableLayout l;
    l.bounds = {{10, top}, {300, 40}};
    l.lines = {{{10, top}, {200, 20}}};
    l.order = order;
    return l;
  }
};

struct Stage {
  std::vector<FakeText>* texts = nullptr;
  bool claim_presses = false;
  bool draggable = false;  // the page itself can be dragged
  Element render(Window& w, Context<Stage>& cx) {
    Element page = div().id("page").size_full();
    if (claim_presses)  // an editable text over the page, handling its own presses
      page.child(div().id("field").size_full().on_mouse_down(
          MouseButton::left, [](const MouseDownEvent&, EventContext& e) { e.stop_propagation(); }));
    if (draggable) page.on_drag([] { return DragPayload::of(std::string("page")); });
    Element root = text_selection(w, cx.app(), std::move(page));
    for (const FakeText& t : *texts) {
      if (!t.drawn) continue;
      if (t.scope) push_selection_scope(w.id(), t.scope, cx.app());
      register_selectable_text(t.layout(), t.state, w.id(), cx.app());
      if (t.scope) pop_selection_scope(w.id(), cx.app());
    }
    return root;
  }
};

struct Fixture {
  TestApp t{{.text = fixed_text_system(0.5f)}};
  std::vector<FakeText> texts;
  WindowHandle<Stage> window;
  std::vector<std::string> pressed;  // texts whose press listener ran

  explicit Fixture(std::vector<std::string> contents) {
    t.launch([&](App& app) {
      float top = 10;
      std::uint64_t order = 3;
      for (const auto& c : contents) {
        auto state = app.insert_entity(SelectableTextState{});
        (void)app.update(state, [&](SelectableTextState& s, Context<SelectableTextState>&) {
          s.text = c;
          float line_top = top;
          s.resolver = [](Point local, App&) -> std::optional<std::size_t> {
            return static_cast<std::size_t>(std::max(0.0f, local.x) / kAdvance);
          };
          s.on_press = [this, c](App&, WindowId) { pressed.push_back(c); };
          SelectableLine line{c, {{10, line_top}, {200, 20}}, nullptr, nullptr};
          line.index_for_x = [n = c.size()](float x) -> std::optional<std::size_t> {
            return std::min(n, static_cast<std::size_t>(std::max(0.0f, x - 10) / kAdvance));
          };
          line.x_for_index = [](std::size_t i) -> std::optional<float> { return 10 + kAdvance * i; };
          s.lines = {line};
        });
        texts.push_back({state, top, order++});
        top += 50;
      }
      window = *app.open_window<Stage>({.bounds = WindowBounds{.bounds = {{0, 0}, {400, 300}}}},
                                       [&](Window&, App& app) { return app.insert_entity(Stage{&texts}); });
    });
  }
  App& app() { return t.app(); }
  void down(Point p, int clicks = 1, bool shift = false, MouseButton b = MouseButton::left) {
    Modifiers m;
    m.shift = shift;
    t.simulate_input(window, MouseDownEvent{b, p, m, clicks});
  }
  void move(Point p) { t.simulate_input(window, MouseMoveEvent{p, MouseButton::left, {}}); }
  void up(Point p, MouseButton b = MouseButton::left) { t.simulate_input(window, MouseUpEvent{b, p, {}, 1}); }
  void drag(Point from, Point to) {
    down(from);
    move(to);
    up(to);
  }
  void redraw() {
    t.update([&](App& app) { (void)app.update_window(window, [](Window& w, App&) { w.refresh(); }); });
  }
  std::optional<SelectionHighlight> highlight(std::size_t i) {
    return *app().read(texts[i].state, [](const SelectableTextState& s) { return s.highlight; });
  }
  std::optional<SelectionRole> role(std::size_t i) {
    auto h = highlight(i);
    return h ? std::optional(h->role) : std::nullopt;
  }
  WindowId id() const { return window.id(); }
};

// The middle of text i's line, and a point in its bounds but past its line.
Point on_text(std::size_t i, float x = 100) { return {x, 20 + 50 * static_cast<float>(i)}; }

TEST(TextSelection, DragAcrossTextsSelectsTheOnesBetweenWholeAndSwapsRolesBackwards) {
  Fixture f({"alpha", "beta", "gamma"});
  f.drag(on_text(0, 30), on_text(2, 40));
  EXPECT_EQ(f.role(0), SelectionRole::start);
  EXPECT_EQ(f.role(1), SelectionRole::whole);
  EXPECT_EQ(f.role(2), SelectionRole::end);
  // The resolvers turned the points into offsets: 20 px and 30 px into the content.
  auto h = f.highlight(1);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->anchor.kind, EndpointKind::resolved);
  EXPECT_EQ(h->anchor.offset, 2u);
  EXPECT_EQ(h->focus.offset, 3u);
  EXPECT_FALSE(h->pressed);

  // Backwards the anchor's text is selected up to the anchor and the focus's from the focus on:
  // the same parts of each text as before.
  f.drag(on_text(2, 40), on_text(0, 30));
  EXPECT_EQ(f.role(0), SelectionRole::start);
  EXPECT_EQ(f.role(1), SelectionRole::whole);
  EXPECT_EQ(f.role(2), SelectionRole::end);
  EXPECT_EQ(f.highlight(0)->anchor.selectable, f.texts[2].state.id());
}

TEST(TextSelection, BothEndsInOneTextHighlightOnlyThatOne) {
  Fixture f({"alpha", "beta", "gamma"});
  // Orders 3, 4, 5: give the middle text a later order than both others; it still stays out.
  f.texts[1].order = 9;
  f.redraw();
  f.drag(on_text(0, 20), on_text(0, 60));
  EXPECT_EQ(f.role(0), SelectionRole::both);
  EXPECT_FALSE(f.highlight(1));
  EXPECT_FALSE(f.highlight(2));
}

TEST(TextSelection, ClicksWithoutMovingOrAwayFromTextLeaveNoSelection) {
  Fixture f({"alpha", "beta"});
  f.down(on_text(1));
  EXPECT_TRUE(f.highlight(1) == std::nullopt);  // anchor and focus at one spot
  f.up(on_text(1));
  EXPECT_EQ(f.pressed, std::vector<std::string>{"beta"});
  EXPECT_EQ(selected_text(f.id(), f.app()), "");

  // Below the last text: anchored in the nearest text above, not over any line; a drag that
  // never reaches a line leaves nothing on release.
  f.drag({350, 250}, {360, 280});
  auto state = *window_selection_state(f.id(), f.app());
  f.app().read(state, [](const WindowSelectionState& s) {
    EXPECT_FALSE(s.anchor);
    EXPECT_FALSE(s.pressed);
  }).value();
  // Dragging from there up into a line does select: the anchor lies in the text above.
  f.drag({350, 250}, on_text(0));
  EXPECT_EQ(f.role(0), SelectionRole::start);
  EXPECT_EQ(f.role(1), SelectionRole::end);
  EXPECT_EQ(f.highlight(1)->anchor.selectable, f.texts[1].state.id());
}

TEST(TextSelection, ShiftPressKeepsTheAnchorAndOtherButtonsLeaveTheSelectionAlone) {
  Fixture f({"alpha", "beta", "gamma"});
  f.drag(on_text(0, 30), on_text(1, 30));
  f.down(on_text(2), 1, /*shift=*/false, MouseButton::right);
  f.up(on_text(2), MouseButton::right);
  EXPECT_EQ(f.role(0), SelectionRole::start);
  EXPECT_EQ(f.role(1), SelectionRole::end);

  f.down(on_text(2, 50), 1, /*shift=*/true);
  f.up(on_text(2, 50));
  EXPECT_EQ(f.role(0), SelectionRole::start);
  EXPECT_EQ(f.role(1), SelectionRole::whole);
  EXPECT_EQ(f.role(2), SelectionRole::end);
}

TEST(TextSelection, APressAnElementTakesStartsNothing) {
  Fixture f({"alpha", "beta"});
  f.drag(on_text(0, 30), on_text(1, 30));
  ASSERT_TRUE(f.highlight(0));
  f.t.update([&](App& app) {
    (void)f.window.update(app, [](Stage& s, Window& w, Context<Stage>&) {
      s.claim_presses = true;
      w.refresh();
    });
  });
  f.drag(on_text(0, 30), on_text(1, 30));
  // The capture phase still cleared the old selection.
  EXPECT_FALSE(f.highlight(0));
  EXPECT_FALSE(f.highlight(1));
}

TEST(TextSelection, MovesDuringADragAndDropExtendNothing) {
  Fixture f({"alpha", "beta"});
  f.t.update([&](App& app) {
    (void)f.window.update(app, [](Stage& s, Window& w, Context<Stage>&) {
      s.draggable = true;
      w.refresh();
    });
  });
  f.down(on_text(0, 30));
  f.move(on_text(1, 30));
  EXPECT_FALSE(f.highlight(0));
  EXPECT_FALSE(f.highlight(1));
  f.up(on_text(1, 30));
  EXPECT_EQ(selected_text(f.id(), f.app()), "");
}

TEST(TextSelection, DoubleClickSelectsAWordAndTripleClickTheLine) {
  Fixture f({"foo_bar baz"});
  struct Case {
    int clicks;
    float x;
    std::size_t from, to;
  } cases[] = {
      {2, 10 + 5 * kAdvance, 0, 7},   // in "foo_bar": the underscore does not split it
      {2, 10 + 7 * kAdvance, 7, 8},   // on the space: the run of white space
      {2, 10 + 9 * kAdvance, 8, 11},  // in "baz"
      {3, 10 + 2 * kAdvance, 0, 11},  // the whole line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    f.down({c.x, 20}, c.clicks);
    f.up({c.x, 20});
    auto h = f.highlight(0);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->role, SelectionRole::both);
    EXPECT_EQ(h->anchor.offset, c.from);
    EXPECT_EQ(h->focus.offset, c.to);
  }
  // A move after a multi-click extends nothing: the press is over.
  f.down({10 + 5 * kAdvance, 20}, 2);
  f.move({200, 20});
  EXPECT_EQ(f.highlight(0)->focus.offset, 7u);
}

TEST(TextSelection, CopyJoinsNonBlankPiecesInPaintOrderAndLeavesTheClipboardOtherwise) {
  Fixture f({"a", "  ", "b"});
  f.app().write_to_clipboard({"before", std::nullopt});
  EXPECT_FALSE(copy_window_selection(f.id(), f.app()));
  EXPECT_EQ(f.app().read_from_clipboard()->text, "before");

  f.drag(on_text(0, 10), on_text(2, 60));
  EXPECT_EQ(selected_text(f.id(), f.app()), "a\nb");
  // A text's copy provider stands in for what it shows.
  (void)f.app().update(f.texts[2].state, [](SelectableTextState& s, Context<SelectableTextState>&) {
    s.copy_text = [](App&) { return std::string("**b**"); };
  });
  EXPECT_TRUE(copy_window_selection(f.id(), f.app()));
  EXPECT_EQ(f.app().read_from_clipboard()->text, "a\n**b**");
}

TEST(TextSelection, OnlyTextsOfTheActiveScopeTakePartAndChangingScopeClears) {
  Fixture f({"alpha", "beta", "gamma"});
  SelectionScopeId dialog = next_selection_scope_id();
  EXPECT_NE(dialog, 0u);
  EXPECT_NE(next_selection_scope_id(), dialog);
  f.texts[1].scope = dialog;
  f.redraw();
  f.drag(on_text(0, 30), on_text(2, 40));
  EXPECT_EQ(f.role(0), SelectionRole::start);
  EXPECT_FALSE(f.highlight(1));  // between them, but drawn in the dialog's scope
  EXPECT_EQ(f.role(2), SelectionRole::end);

  set_active_selection_scope(0, f.id(), f.app());  // unchanged: the selection stays
  EXPECT_TRUE(f.highlight(0));
  set_active_selection_scope(dialog, f.id(), f.app());
  EXPECT_FALSE(f.highlight(0));
  // Now a press in the page snaps to the dialog's text, the only one taking part.
  f.drag(on_text(1, 30), on_text(1, 80));
  EXPECT_EQ(f.role(1), SelectionRole::both);
  EXPECT_FALSE(f.highlight(0));

  // Asked before a window has a state, the scope waits for it.
  constexpr WindowId kLater = 424242;
  set_active_selection_scope(dialog, kLater, f.app());
  auto later = ensure_window_selection_state(kLater, f.app());
  EXPECT_EQ(*f.app().read(later, [](const WindowSelectionState& s) { return s.active_scope; }), dialog);
}

TEST(TextSelection, ATextNoLongerDrawnLosesItsHighlightAtTheNextSweep) {
  Fixture f({"alpha", "beta"});
  f.drag(on_text(0, 30), on_text(1, 30));
  ASSERT_TRUE(f.highlight(1));
  f.texts[1].drawn = false;
  f.redraw();  // still registered from the frame before
  f.redraw();
  EXPECT_FALSE(f.highlight(1));
  // Its partner stays registered, but a selection needs both ends' texts.
  EXPECT_FALSE(f.highlight(0));
}

TEST(TextSelection, HoldingNearATextsEdgeAsksItToScrollFasterTheFurtherOut) {
  struct Case {
    float y;
    std::optional<float> speed;
  } cases[] = {
      {50, std::nullopt},  // a text from 0 to 100: away from both zones
      {84 + 48, 38.0f},    // 48 px past the start of the bottom zone
      {84 + 96, 64.0f},    // at the end of the ramp
      {84 + 300, 64.0f},   // beyond it
      {16 - 48, -38.0f},   // 48 px into the top zone
  };
  for (const auto& c : cases) EXPECT_EQ(autoscroll_speed(0, 100, c.y), c.speed) << c.y;

  Fixture f({"alpha", "beta"});
  std::vector<std::optional<float>> speeds;
  auto sub = f.app().subscribe<SelectionAutoscroll>(f.texts[0].state, [&](Entity<SelectableTextState>, const SelectionAutoscroll& e, App&) {
    speeds.push_back(e.speed);
  });
  // Text 0 runs from y 10 to 50: its bottom zone starts at 34.
  f.down(on_text(0));
  f.move({100, 34 + 48});
  f.move({100, 30});
  f.up({100, 30});
  ASSERT_GE(speeds.size(), 3u);
  EXPECT_EQ(speeds[0], 38.0f);
  EXPECT_EQ(speeds[1], std::nullopt);
  EXPECT_EQ(speeds.back(), std::nullopt);  // the release stops it
}

/// The owner of a scrolling text: scrolls by the speed its text's selection asks for.
struct ScrollingView {
  EdgeAutoScroller scroller;
  Subscription sub;
  float scrolled = 0;
  int ticks = 0;
  int stop_after = 1000;
};

TEST(TextSelection, TheAutoScrollerTicksEvery16msAtTheLatestSpeedUntilThePointerComesBack) {
  using namespace std::chrono_literals;
  Fixture f({"alpha", "beta"});
  auto view = f.app().new_entity<ScrollingView>([&](Context<ScrollingView>& cx) {
    ScrollingView v;
    v.sub = cx.subscribe<SelectionAutoscroll>(
        f.texts[0].state,
        [](ScrollingView& v, Entity<SelectableTextState>, const SelectionAutoscroll& e, Context<ScrollingView>& cx) {
          v.scroller.set_speed<ScrollingView>(e.speed, cx, [](ScrollingView& v, float speed, Context<ScrollingView>&) {
            v.scrolled += speed;
            return ++v.ticks < v.stop_after;
          });
        });
    return v;
  });
  auto read = [&] { return *f.app().read(view, [](const ScrollingView& v) { return std::pair{v.ticks, v.scrolled}; }); };

  f.down(on_text(0));
  f.move({100, 34 + 48});  // speed 38
  f.t.advance_clock(15ms);
  EXPECT_EQ(read().first, 0);
  f.t.advance_clock(1ms);
  EXPECT_EQ(read(), (std::pair{1, 38.0f}));
  f.t.advance_clock(32ms);
  EXPECT_EQ(read(), (std::pair{3, 3 * 38.0f}));
  f.move({100, 34 + 200});  // faster, same ticker
  f.t.advance_clock(16ms);
  EXPECT_EQ(read(), (std::pair{4, 3 * 38.0f + 64}));
  f.move({100, 30});  // back inside: it stops
  f.t.advance_clock(100ms);
  EXPECT_EQ(read().first, 4);
  EXPECT_FALSE(f.app().read(view, [](const ScrollingView& v) { return v.scroller.ticking(); }).value());

  // Held past the edge until the release, which stops it; a callback that says stop ends it too.
  (void)f.app().update(view, [](ScrollingView& v, Context<ScrollingView>&) { v.stop_after = 6; });
  f.move({100, -100});
  f.t.advance_clock(160ms);
  EXPECT_EQ(read().first, 6);
  EXPECT_LT(read().second, 3 * 38.0f + 64);  // upwards ticks count down
  f.up({100, -100});
  EXPECT_EQ(f.app().read(view, [](const ScrollingView& v) { return v.scroller.speed(); }).value(), std::nullopt);
}

TEST(TextSelection, ClosingTheWindowReleasesItsStateAndClearsItsTexts) {
  Fixture f({"alpha", "beta"});
  int cleared = 0;
  (void)f.app().update(f.texts[0].state, [&](SelectableTextState& s, Context<SelectableTextState>&) {
    s.on_clear = [&](App&) { ++cleared; };
  });
  f.drag(on_text(0, 30), on_text(1, 30));
  ASSERT_TRUE(f.highlight(0));
  cleared = 0;  // the press cleared it once already
  f.t.update([&](App& app) { (void)app.update_window(f.window, [](Window& w, App&) { w.remove_window(); }); });
  EXPECT_FALSE(window_selection_state(f.id(), f.app()));
  EXPECT_FALSE(f.highlight(0));
  EXPECT_EQ(cleared, 1);
}

}  // namespace
}  // namespace olva::ui
