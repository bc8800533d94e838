// Input through a window's elements on the test application: keystroke strings through the real
// keymap into key contexts, clicks, drags and wheels by element id, focus order, scrolling and a
// virtual list, the text input protocol and the clipboard.
#include <gtest/gtest.h>

#include "ui/app.h"
#include "ui/frame.h"
#include "ui/list.h"
#include "ui/test_app.h"

namespace olva::ui {
namespace {

/// A root view drawn by a function of the test.
struct Stage {
  // Called again for each draw, so a local of the test that it captures by reference shows its new
  // value in the next frame. Such locals are declared before the Fixture so that they outlive it.
  std::function<Element(Window&)> build;
  Element render(Window& w, Context<Stage>&) { return build(w); }
};

struct Fixture {
  TestApp t{{.text = fixed_text_system(0.5f)}};
  WindowHandle<Stage> window;

  explicit Fixture(std::function<Element(Window&)> build, Size size = {400, 300}) {
    t.launch([&](App& app) {
      window = *app.open_window<Stage>({.bounds = WindowBounds{.bounds = {{0, 0}, size}}},
                                       [&](Window&, App& app) { return app.insert_entity(Stage{std::move(build)}); });
    });
  }
  // Runs `f` inside an application update. The tests often change the window in one call and read
  // it in the next, so that the change has been dealt with by then.
  void with_window(const std::function<void(Window&)>& f) {
    t.update([&](App& app) { (void)app.update_window(window, [&](Window& w, App&) { f(w); }); });
  }
};

struct Copy {
  static constexpr std::string_view kName = "editor::Copy";
  bool operator==(const Copy&) const = default;
};
struct Interrupt {
  static constexpr std::string_view kName = "terminal::Interrupt";
  bool operator==(const Interrupt&) const = default;
};
struct SaveAll {
  static constexpr std::string_view kName = "workspace::SaveAll";
  bool operator==(const SaveAll&) const = default;
};
struct KillLine {
  static constexpr std::string_view kName = "editor::KillLine";
  bool operator==(const KillLine&) const = default;
};
struct ActivatePane {
  static constexpr std::string_view kName = "workspace::ActivatePane";
  int index = 0;
  bool operator==(const ActivatePane&) const = default;
};

/// A text field answering the input protocol over a UTF-8 string.
struct Field final : InputHandler {
  std::string text;
  // The selection is this one point, so `selected_range` is always empty.
  std::size_t cursor = 0;  // UTF-16
  std::optional<Utf16Range> marked;
  std::string text_for_range(Utf16Range r) override {
    std::size_t a = utf8_offset(text, r.start), b = utf8_offset(text, r.end);
    return text.substr(a, b - a);
  }
  Utf16Range selected_range() override { return {cursor, cursor}; }
  std::optional<Utf16Range> marked_range() override { return marked; }
  // An explicit range wins, then the marked text, then the cursor. `a` is still right after the
  // replacement because the text before it did not change, so the cursor lands just after the
  // insertion: putting the 6 bytes of "にほ" at byte 5 of "a😀" moves it from 3 to utf16_offset(text,
  // 11) = 5.
  void replace(std::optional<Utf16Range> range, std::string_view s) {
    Utf16Range r = range ? *range : marked ? *marked : selected_range();
    std::size_t a = utf8_offset(text, r.start), b = utf8_offset(text, r.end);
    text.replace(a, b - a, s);
    cursor = utf16_offset(text, a + s.size());
  }
  void replace_text_in_range(std::optional<Utf16Range> range, std::string_view s) override {
    replace(range, s);
    // The mark is dropped after the replacement, which still needs it to find the composed text.
    marked.reset();
  }
  void replace_and_mark_text_in_range(std::optional<Utf16Range> range, std::string_view s,
                                      std::optional<Utf16Range>) override {
    // Worked out before `replace` moves the cursor; with neither a range nor a mark, the new mark
    // would otherwise start behind the inserted text. At cursor 3, two units give {3, 5}.
    Utf16Range r = range ? *range : marked ? *marked : selected_range();
    replace(range, s);
    marked = Utf16Range{r.start, r.start + utf16_offset(s, s.size())};
  }
  void unmark_text() override { marked.reset(); }
  // Pretends each UTF-16 unit is 8 px wide, so {3, 5} starts at 24 and is 16 wide.
  std::optional<Bounds> bounds_for_range(Utf16Range r) override {
    return Bounds{{8.f * static_cast<float>(r.start), 0}, {8.f * static_cast<float>(r.size()), 20}};
  }
  std::optional<std::size_t> index_for_point(Point p) override { return static_cast<std::size_t>(p.x / 8); }
};

TEST(Input, KeystrokesGoThroughTheKeymapIntoTheFocusedContexts) {
  FocusHandle editor, terminal;
  auto field = std::make_shared<Field>();
  std::vector<std::string> log;
  Fixture f([&](Window&) {
    // Takes the action as `const auto&` so that one recorder serves every action type. `s` is
    // copied into the listener, which outlives this call; `log` is shared.
    auto record = [&](std::string s) { return [&log, s](const auto&, EventContext&) { log.push_back(s); }; };
    return div().id("root").key_context("Root Workspace").size_full()
        .on_action<SaveAll>(record("save all"))
        .on_action<ActivatePane>([&](const ActivatePane& a, EventContext&) { log.push_back("pane " + std::to_string(a.index)); })
        .child(div().id("editor").key_context("Editor").track_focus(editor).handle_input(field).w(px(100))
                   .on_action<Copy>(record("copy")).on_action<KillLine>(record("kill line")))
        .child(div().id("terminal").key_context("Terminal").track_focus(terminal).w(px(100))
                   .on_action<Interrupt>(record("interrupt")).on_action<Copy>(record("terminal copy")));
  });
  f.t.update([](App& app) {
    // The two ctrl-c bindings never apply together, since one excludes Terminal and the other
    // requires it. ctrl-k is both a binding of its own in the editor and the start of a chord,
    // which is what makes the timing below matter.
    Keymap& km = app.keymap();
    (void)km.bind("ctrl-c", Copy{}, "Root && !Terminal");
    (void)km.bind("ctrl-c", Interrupt{}, "Terminal");
    (void)km.bind("ctrl-k s", SaveAll{}, "Workspace");
    (void)km.bind("ctrl-k", KillLine{}, "Editor");
    (void)km.bind_range("alt-1..9", [](int n) { return AnyAction(ActivatePane{n}); }, "Workspace");
  });
  f.t.simulate_click(f.window, "editor");
  f.with_window([&](Window& w) { EXPECT_TRUE(w.is_focused(editor)); });

  struct Row {
    const char* keys;
    std::vector<std::string> want;
  } rows[] = {
      {"ctrl-c", {"copy"}},
      {"ctrl+k s", {"save all"}},  // the chord wins over ctrl-k alone
      {"alt-3", {"pane 3"}},
      {"h i", {}},  // no binding: typed into the field
  };
  for (const Row& r : rows) {
    log.clear();
    f.t.simulate_keystrokes(f.window, r.keys);
    EXPECT_EQ(log, r.want) << r.keys;
  }
  // Exactly "hi" also shows that the keys of the earlier rows, such as the s of the chord, were
  // not typed as text.
  EXPECT_EQ(field->text, "hi");

  // ctrl-k alone waits for the rest of the chord, then runs its own binding.
  log.clear();
  f.t.simulate_keystrokes(f.window, "ctrl-k");
  EXPECT_TRUE(log.empty());
  // Stops one millisecond short of the timeout, so the next step pins the moment at which the
  // pending binding runs.
  f.t.advance_clock(App::kChordTimeout - std::chrono::milliseconds(1));
  EXPECT_TRUE(log.empty());
  f.t.advance_clock(std::chrono::milliseconds(1));
  EXPECT_EQ(log, std::vector<std::string>{"kill line"});

  // A key that ends no chord: the binding of the keys before runs, then the key on its own.
  log.clear();
  // The clock does not move here: the second key settles the pending ctrl-k by itself, and the log
  // keeps the order of the keys.
  f.t.simulate_keystrokes(f.window, "ctrl-k alt-2");
  EXPECT_EQ(log, (std::vector<std::string>{"kill line", "pane 2"}));

  // Inside the terminal ctrl-c interrupts and does not copy.
  log.clear();
  f.t.simulate_click(f.window, "terminal");
  f.t.simulate_keystrokes(f.window, "ctrl-c");
  EXPECT_EQ(log, std::vector<std::string>{"interrupt"});
  f.with_window([&](Window& w) {
    auto path = w.context_path();
    // Root comes first and the focused element last; the editor is a sibling and is not in the
    // path.
    ASSERT_EQ(path.size(), 2u);
    EXPECT_TRUE(path[1].contains("Terminal"));
  });
}

TEST(Input, InterceptorsTakeKeystrokesAndDispatchThemAgain) {
  FocusHandle editor;
  std::vector<std::string> log;
  Fixture f([&](Window&) {
    return div().id("root").key_context("Editor").track_focus(editor).size_full()
        .on_action<Copy>([&](const Copy&, EventContext&) { log.push_back("copy"); });
  });
  f.t.update([](App& app) { (void)app.keymap().bind("ctrl-c", Copy{}, "Editor"); });
  f.t.simulate_click(f.window, "root");
  std::vector<std::string> seen;
  f.with_window([&](Window& w) {
    // Returning true withholds the key, and the deferred dispatch sends it again marked synthetic.
    // That second pass returns false, which lets the keymap have it; without that test the key
    // would be deferred over and over. The window id and keystroke are copied because the deferred
    // call runs after this one has returned.
    w.intercept_keystrokes([&, id = w.id()](const Window::KeystrokeEvent& e, App& app) {
      seen.push_back(e.keystroke.to_string() + (e.synthetic ? " again" : "") + " in " + e.context_path.back().to_string());
      if (e.synthetic) return false;
      app.defer([id, k = e.keystroke](App& a) { a.dispatch_keystroke(id, k); });
      return true;
    });
  });
  f.t.simulate_keystrokes(f.window, "ctrl-c");
  EXPECT_EQ(seen, (std::vector<std::string>{"ctrl-c in Editor", "ctrl-c again in Editor"}));
  EXPECT_EQ(log, std::vector<std::string>{"copy"});
}

TEST(Input, PointerEventsCaptureThenBubble) {
  std::vector<std::string> log;
  // Read by the button's listener when the event arrives, so setting it later needs no new frame.
  bool stop_in_button = false;
  Fixture f([&](Window&) {
    auto down = [&](std::string s) {
      return [&log, s](const MouseDownEvent&, EventContext&) { log.push_back(s); };
    };
    return div().id("root").size_full().p(px(20))
        .on_mouse_down(MouseButton::left, down("root bubble"))
        .capture_mouse_down([&](const MouseDownEvent&, DispatchPhase, EventContext&) { log.push_back("root capture"); })
        .child(div().id("panel").size(px(200)).p(px(20))
                   .on_mouse_down(MouseButton::left, down("panel bubble"))
                   .child(div().id("button").size(px(50)).cursor(CursorStyle::pointing_hand)
                              .on_mouse_down(MouseButton::left, [&](const MouseDownEvent&, EventContext& cx) {
                                log.push_back("button bubble");
                                if (stop_in_button) cx.stop_propagation();
                              })
                              .on_mouse_down(MouseButton::right, down("button right"))
                              .on_mouse_down(MouseButton::back, down("button back"))))
        .child(deferred(div().id("popover").absolute().left(px(300)).top(px(10)).size(px(50))
                            .on_mouse_down_out(down("popover outside"))));
  });
  f.t.simulate_click(f.window, "button");
  // The capture listeners run back to front first, and the popover's outside listener is one of
  // them. The bubble then climbs from the button to the root.
  EXPECT_EQ(log, (std::vector<std::string>{"root capture", "popover outside", "button bubble", "panel bubble",
                                           "root bubble"}));
  log.clear();
  stop_in_button = true;
  f.t.simulate_click(f.window, "button");
  // Stopping in the button cuts off the panel and the root, but the capture phase was over by
  // then.
  EXPECT_EQ(log, (std::vector<std::string>{"root capture", "popover outside", "button bubble"}));
  log.clear();
  f.t.simulate_click(f.window, "popover");
  EXPECT_EQ(log, (std::vector<std::string>{"root capture", "root bubble"}));  // not outside; the root is under it
  log.clear();
  // The capture and outside listeners take any button here, while the left-only listeners of the
  // panel and the root stay silent.
  f.t.simulate_click(f.window, "button", {.button = MouseButton::right});
  f.t.simulate_click(f.window, "button", {.button = MouseButton::back});
  EXPECT_EQ(log, (std::vector<std::string>{"root capture", "popover outside", "button right", "root capture",
                                           "popover outside", "button back"}));
  f.with_window([&](Window& w) { EXPECT_EQ(w.cursor(), CursorStyle::pointing_hand); });
}

TEST(Input, ClicksNeedPressAndReleaseOnTheSameElement) {
  std::vector<std::string> log;
  auto note = [&](std::string what) {
    return [&log, what](const ClickEvent& e, EventContext&) {
      // Only a repeated click gets a suffix, so one click on a logs "a" and a double click on b
      // logs "b x2".
      log.push_back(what + (e.down.click_count > 1 ? " x" + std::to_string(e.down.click_count) : ""));
    };
  };
  Fixture f([&](Window&) {
    return div().id("root").size_full().flex_row()
        .child(div().id("a").size(px(50)).on_click(note("a")))
        .child(div().id("b").size(px(50)).on_click(note("b")));
  });
  f.t.simulate_click(f.window, "a");
  f.t.simulate_click(f.window, "b", {.click_count = 2});
  // Pressed on a, released on b: no click.
  f.t.simulate_input(f.window, MouseDownEvent{MouseButton::left, f.t.center_of(f.window, "a"), {}, 1});
  f.t.simulate_input(f.window, MouseUpEvent{MouseButton::left, f.t.center_of(f.window, "b"), {}, 1});
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b x2"}));
}

TEST(Input, FocusMovesByTabIndexAndReportsItsPaths) {
  FocusHandle panel, first, second, third;
  // The tab indexes put second ahead although it comes later in the tree; first and third tie at 1
  // and fall back to tree order. The panel is never made a tab stop, so Tab passes it by.
  first.tab_stop(true).tab_index(1);
  second.tab_stop(true).tab_index(0);
  third.tab_stop(true).tab_index(1);
  std::vector<std::string> changes;
  Fixture f([&](Window&) {
    return div().id("root").size_full()
        .child(div().id("panel").track_focus(panel).w(px(300))
                   .on_focus_change([&](const FocusEvent& e, EventContext&) {
                     if (e.entered(panel.id())) changes.push_back("panel in");
                     if (e.left(panel.id())) changes.push_back("panel out");
                   })
                   .child(div().id("first").track_focus(first).size(px(20)))
                   .child(div().id("second").track_focus(second).size(px(20))))
        .child(div().id("third").track_focus(third).size(px(20)));
  });
  std::vector<std::string> order;
  auto name = [&](Window& w) {
    for (auto [h, n] : {std::pair{&first, "first"}, {&second, "second"}, {&third, "third"}})
      if (w.is_focused(*h)) return std::string(n);
    return std::string("none");
  };
  // One step more than there are stops, to see the focus wrap round to second.
  for (int i = 0; i < 4; ++i) {
    f.with_window([](Window& w) { w.focus_next(); });
    f.with_window([&](Window& w) { order.push_back(name(w)); });
  }
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first", "third", "second"}));
  // Second is the first stop, so going back from it wraps to third, which lies outside the panel.
  f.with_window([](Window& w) { w.focus_previous(); });
  f.with_window([&](Window& w) {
    EXPECT_EQ(name(w), "third");
    EXPECT_FALSE(w.contains_focused(panel));
  });
  f.t.simulate_click(f.window, "first");
  f.with_window([&](Window& w) {
    EXPECT_TRUE(w.contains_focused(panel));
    EXPECT_FALSE(w.is_focused(panel));
  });
  f.with_window([&](Window& w) { w.focus(second); });  // still inside the panel: no change for it
  f.with_window([&](Window& w) { w.blur(); });
  // Tab: second (in), first, third (out), second (in); back to third (out); the click on first
  // (in); second stays inside; blur (out).
  EXPECT_EQ(changes,
            (std::vector<std::string>{"panel in", "panel out", "panel in", "panel out", "panel in", "panel out"}));
}

struct Card {
  std::string name;
};

TEST(Input, DragsCarryTypedPayloadsToTargetsThatTakeThem) {
  std::vector<std::string> log;
  Fixture f([&](Window& w) {
    // Read while building, so the text of "state" tells whether the frame was built with a drag
    // under way.
    bool dragging = w.active_drag() != nullptr;
    return div().id("root").size_full().flex_row().gap(px(10))
        .child(div().id("card").size(px(40)).on_drag([] { return DragPayload::of(Card{"todo"}); })
                   .on_click([&](const ClickEvent&, EventContext&) { log.push_back("clicked"); }))
        .child(div().id("lane").size(px(100)).bg(kWhite)
                   .drag_over<Card>([](Style& s) { s.background = solid(rgb(0x00ff00)); })
                   .on_drop<Card>([&](const Card& c, EventContext&) { log.push_back("dropped " + c.name); }))
        .child(div().id("bin").size(px(100)).on_drop<int>([&](const int&, EventContext&) { log.push_back("bin"); }))
        .child(text(dragging ? "dragging" : "idle").id("state"));
  });
  // Finds the lane's background in the painted scene by its exact bounds, so it shows what was
  // drawn rather than what was asked for. Without a match it returns a default colour.
  auto lane_fill = [&] {
    auto b = f.t.frame(f.window).bounds_of("lane");
    for (const Primitive& p : f.t.frame(f.window).scene.primitives())
      if (const auto* q = std::get_if<Quad>(&p.item); q && q->bounds == *b) return q->background.color;
    return Color{};
  };
  // Both points are taken before the drag starts: x is 20 in the 40 px card and 100 in the lane,
  // which starts at 50 after the 10 px gap.
  Point card = f.t.center_of(f.window, "card"), lane = f.t.center_of(f.window, "lane");
  f.t.simulate_mouse_move(f.window, card);
  f.t.simulate_input(f.window, MouseDownEvent{MouseButton::left, card, {}, 1});
  f.t.simulate_mouse_move(f.window, {card.x + 2, card.y}, MouseButton::left);  // not a drag yet
  EXPECT_EQ(f.t.frame(f.window).find("state")->text->spec().text, "idle");
  f.t.simulate_mouse_move(f.window, lane, MouseButton::left);
  EXPECT_EQ(f.t.frame(f.window).find("state")->text->spec().text, "dragging");
  EXPECT_EQ(lane_fill(), rgb(0x00ff00));
  f.t.simulate_input(f.window, MouseUpEvent{MouseButton::left, lane, {}, 1});
  // The press began on the card, yet no "clicked" is logged: a press that turned into a drag and
  // ended elsewhere is no click.
  EXPECT_EQ(log, std::vector<std::string>{"dropped todo"});
  EXPECT_EQ(lane_fill(), kWhite);

  // A target for another type does not take it; a press and release without moving is a click.
  log.clear();
  f.t.simulate_drag(f.window, "card", "bin");
  f.t.simulate_click(f.window, "card");
  EXPECT_EQ(log, std::vector<std::string>{"clicked"});
}

TEST(Input, TheWheelScrollsTheInnermostElementThatCanMove) {
  ScrollHandle outer, inner;
  Fixture f([&](Window&) {
    // shrink_0 keeps the layout from squeezing the list and its rows into the space there is;
    // squeezed to fit, nothing would overflow and there would be nothing to scroll.
    Element list = div().id("inner").flex_col().h(px(100)).shrink_0().track_scroll(inner);
    for (int i = 0; i < 10; ++i) list.child(div().id("item-" + std::to_string(i)).h(px(20)).shrink_0());
    return div().id("outer").flex_col().size_full().track_scroll(outer)
        .child(div().id("top").h(px(50)).shrink_0())
        .child(std::move(list))
        .child(div().id("bottom").h(px(400)).shrink_0());
  });
  f.with_window([&](Window&) {
    EXPECT_EQ(inner.max_offset().y, 100);  // 200 of rows in 100
    EXPECT_EQ(outer.max_offset().y, 250);  // 550 in 300
  });
  // Three lines of 20 px each way (a line is 1.25 rem).
  f.t.simulate_scroll(f.window, "inner", {ScrollDelta::Unit::lines, {0, -3}});
  EXPECT_EQ(inner.offset().y, 60);
  EXPECT_EQ(f.t.frame(f.window).bounds_of("item-3")->origin.y, 50 + 60 - 60);
  // 60 + 100 would be 160, so the offset is clamped to 100. The 40 left over do not pass to the
  // outer element, because the inner one did move.
  f.t.simulate_scroll(f.window, "inner", {ScrollDelta::Unit::pixels, {0, -100}});
  EXPECT_EQ(inner.offset().y, 100);  // held at its end
  EXPECT_EQ(outer.offset().y, 0);
  f.t.simulate_scroll(f.window, "inner", {ScrollDelta::Unit::pixels, {0, -30}});  // at its end: the outer moves
  EXPECT_EQ(outer.offset().y, 30);
  EXPECT_EQ(f.t.frame(f.window).bounds_of("top")->origin.y, -30);
  // A positive delta goes back towards the top: 30 - 500 is clamped to 0.
  f.t.simulate_scroll(f.window, "bottom", {ScrollDelta::Unit::pixels, {0, 500}});
  EXPECT_EQ(outer.offset().y, 0);
}

TEST(Input, AVirtualListOfAHundredThousandRowsMakesOnlyWhatShows) {
  ScrollHandle scroll;
  std::size_t made = 0;
  std::vector<std::size_t> clicked;
  constexpr std::size_t kRows = 100'000;
  Fixture f([&](Window&) {
    return div().id("root").size_full().flex_col().child(
        uniform_list("rows", kRows, 20, scroll, [&](std::size_t i) {
          ++made;
          return text("row " + std::to_string(i)).on_click([&clicked, i](const ClickEvent&, EventContext&) {
            clicked.push_back(i);
          });
        }).grow());
  });
  // 300 px show 15 rows; 4 more below (none above at the top).
  auto rows_in_frame = [&] {
    std::size_t n = 0;
    for (const auto& e : f.t.frame(f.window).elements) n += e.id.starts_with("row-");
    return n;
  };
  EXPECT_EQ(rows_in_frame(), 19u);
  // 2,000,000 - 300 = 1,999,700, which a float still holds exactly.
  EXPECT_EQ(scroll.max_offset().y, 20.f * kRows - 300);
  f.t.simulate_click(f.window, "row-2");
  scroll.scroll_to_item(kRows - 1, 20);
  // The handle was changed from outside the window's events, so a frame is asked for explicitly
  // before looking.
  f.with_window([](Window& w) { w.refresh(); });
  EXPECT_EQ(scroll.offset().y, 20.f * kRows - 300);
  EXPECT_EQ(rows_in_frame(), 19u);  // 4 above, 15 in view
  made = 0;
  // The offset goes back to 1,999,655, which is row 99982.75 at the top and 99997.75 at the
  // bottom. Rows 99982 to 99997 show at least in part, making 16; four above and the last two
  // below bring it to 22.
  f.t.simulate_scroll(f.window, "rows", {ScrollDelta::Unit::pixels, {0, 45}});
  EXPECT_EQ(made, 22u);  // 15 in view, a partly shown one, 4 above and the 2 left below
  // Row 99990 sits at 1,999,800 - 1,999,655 = 145 px, inside the view, and its listener holds its
  // own index `i` by value.
  f.t.simulate_click(f.window, "row-99990");
  EXPECT_EQ(clicked, (std::vector<std::size_t>{2, 99990}));
}

TEST(Input, TheImeComposesInUtf16RangesAndTheClipboardKeepsMetadata) {
  struct Row {
    const char* text;
    std::size_t byte;
    std::size_t unit;
  } rows[] = {{"abc", 2, 2}, {"é!", 2, 1}, {"a😀b", 5, 3}, {"日本", 6, 2}};
  // The offsets all lie on character boundaries, so the conversion works both ways. For "a😀b",
  // byte 5 is past 1 + 4 bytes and unit 3 past 1 + 2 units.
  for (const Row& r : rows) {
    EXPECT_EQ(utf16_offset(r.text, r.byte), r.unit) << r.text;
    EXPECT_EQ(utf8_offset(r.text, r.unit), r.byte) << r.text;
  }
  FocusHandle focus;
  auto field = std::make_shared<Field>();
  Fixture f([&](Window&) { return div().id("field").size_full().track_focus(focus).handle_input(field); });
  f.t.simulate_click(f.window, "field");
  f.t.simulate_typing(f.window, "a😀");
  f.with_window([&](Window& w) {
    auto h = w.input_handler();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->selected_range(), (Utf16Range{3, 3}));
    // Nothing is marked yet, so the text goes in at the cursor. The next call finds {3, 5} marked
    // and replaces it, and the commit does the same, so the final string holds the characters
    // once.
    h->replace_and_mark_text_in_range(std::nullopt, "にほ", std::nullopt);
    EXPECT_EQ(h->marked_range(), (Utf16Range{3, 5}));
    h->replace_and_mark_text_in_range(std::nullopt, "日本", std::nullopt);
    h->replace_text_in_range(std::nullopt, "日本");
    EXPECT_FALSE(h->marked_range());
    EXPECT_EQ(h->text_for_range({1, 3}), "😀");
    EXPECT_EQ(h->bounds_for_range({3, 5})->origin.x, 24);
  });
  EXPECT_EQ(field->text, "a😀日本");

  f.t.update([](App& app) { app.write_to_clipboard({"copied", R"({"selections":[[0,6]]})"}); });
  auto item = f.t.app().read_from_clipboard();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->text, "copied");
  EXPECT_EQ(item->metadata, R"({"selections":[[0,6]]})");
}

TEST(Input, HoverFollowsThePointerAndACapturedPressFollowsItOutside) {
  std::vector<std::string> log;
  Fixture f([&](Window&) {
    return div().id("root").size_full().flex_row()
        .child(div().id("handle").size(px(20)).bg(kWhite).hover([](Style& s) { s.background = solid(rgb(0x0000ff)); })
                   .on_hover([&](bool in, EventContext&) { log.push_back(in ? "enter" : "leave"); })
                   .on_mouse_down(MouseButton::left, [](const MouseDownEvent&, EventContext& cx) { cx.capture_pointer(); })
                   .on_mouse_move([&](const MouseMoveEvent& e, EventContext& cx) {
                     // Logs the pointer even when it is outside the element; " over" tells a real
                     // hover from a captured move.
                     log.push_back("move " + std::to_string(static_cast<int>(e.position.x)) + (cx.hovered() ? " over" : ""));
                   })
                   .on_mouse_up(MouseButton::left, [&](const MouseUpEvent&, EventContext&) { log.push_back("up"); }))
        .child(div().id("other").size(px(20)).on_mouse_move([&](const MouseMoveEvent&, EventContext&) {
          log.push_back("other move");
        }));
  });
  auto fill = [&] {
    auto b = f.t.frame(f.window).bounds_of("handle");
    for (const Primitive& p : f.t.frame(f.window).scene.primitives())
      if (const auto* q = std::get_if<Quad>(&p.item); q && q->bounds == *b) return q->background.color;
    return Color{};
  };
  // The boxes are 20 px wide and side by side, so x is 10 in the handle and 30 in the other.
  Point h = f.t.center_of(f.window, "handle"), o = f.t.center_of(f.window, "other");
  f.t.simulate_mouse_move(f.window, h);
  EXPECT_EQ(fill(), rgb(0x0000ff));
  f.t.simulate_mouse_move(f.window, o);
  EXPECT_EQ(fill(), kWhite);
  // The move listeners run before the hover change is reported. Without a press the handle hears
  // nothing of the move over its neighbour except "leave".
  EXPECT_EQ(log, (std::vector<std::string>{"move 10 over", "enter", "other move", "leave"}));
  log.clear();
  f.t.simulate_input(f.window, MouseDownEvent{MouseButton::left, h, {}, 1});
  f.t.simulate_mouse_move(f.window, o, MouseButton::left);
  f.t.simulate_mouse_move(f.window, {-50, 5}, MouseButton::left);  // outside the window
  f.t.simulate_input(f.window, MouseUpEvent{MouseButton::left, {-50, 5}, {}, 1});
  f.t.simulate_mouse_move(f.window, o);
  // The capture sends both moves and the release to the handle, without " over", and the neighbour
  // gets nothing even with the pointer on it. After the release it hears moves again.
  EXPECT_EQ(log, (std::vector<std::string>{"move 30", "move -50", "up", "other move"}));
}

TEST(Animations, RunOnTheClockEndAndReplayByCounter) {
  struct Row {
    Animation a;
    int at_ms;
    float want;
  } rows[] = {
      {{.duration = std::chrono::milliseconds(200)}, 50, 0.25f},
      {{.duration = std::chrono::milliseconds(200)}, 300, 1.f},
      {{.duration = std::chrono::milliseconds(200), .repeat = true}, 250, 0.25f},
      {{.duration = std::chrono::milliseconds(200), .easing = ease_in_out}, 100, 0.5f},
      {{.duration = std::chrono::milliseconds(200), .easing = pulsating_between}, 100, 1.f},
      {{.duration = std::chrono::milliseconds(200), .easing = ease_out_quint}, 200, 1.f},
  };
  // Each row evaluates the progress directly, with no window. At 250 ms a repeating 200 ms run is
  // 50 ms into its second round, 0.25; at 300 ms a single run is held at 1. The pulse peaks
  // halfway.
  for (const Row& r : rows)
    EXPECT_NEAR(animation_progress(r.a, Instant{}, Instant{} + std::chrono::milliseconds(r.at_ms)).value, r.want, 1e-4)
        << r.at_ms;

  std::uint64_t replay = 0;
  Fixture f([&](Window&) {
    return div().id("root").size_full().child(
        div().id("fade").size(px(20)).bg(kBlack)
            .animate({.duration = std::chrono::milliseconds(100), .replay = replay}, [](Style& s, float t) { s.opacity = t; }));
  });
  // -1 stands for a box that was not painted, as real opacities run from 0 to 1.
  auto opacity = [&] {
    auto b = f.t.frame(f.window).bounds_of("fade");
    for (const Primitive& p : f.t.frame(f.window).scene.primitives())
      if (const auto* q = std::get_if<Quad>(&p.item); q && q->bounds == *b) return p.opacity;
    return -1.f;
  };
  EXPECT_EQ(opacity(), 0);
  f.t.advance_clock(std::chrono::milliseconds(40));  // the last frame came at 33.3 ms
  // 33.3 of 100 ms, not 40: the value moves with the frames, not with the clock itself.
  EXPECT_NEAR(opacity(), 1.f / 3, 0.01);
  f.t.advance_clock(std::chrono::milliseconds(80));
  EXPECT_EQ(opacity(), 1);
  std::uint64_t frames = 0;
  f.with_window([&](Window& w) { frames = w.frames_drawn(); });
  f.t.advance_clock(std::chrono::seconds(1));  // ended: no more frames
  f.with_window([&](Window& w) {
    EXPECT_EQ(w.frames_drawn(), frames);
    // A new counter value restarts the animation at the next frame; `build` captured `replay` by
    // reference, so the refresh picks it up.
    replay = 1;
    w.refresh();
  });
  EXPECT_EQ(opacity(), 0);
}

TEST(Accessibility, ElementsTellTheirRolesAndPlaces) {
  Fixture f([&](Window&) {
    // Built first but added second, so it comes after the checkbox in the node order.
    Element list = div().id("list").flex_col().role(AccessibilityRole::list);
    for (std::size_t i = 0; i < 3; ++i)
      list.child(div().id("item-" + std::to_string(i)).h(px(10))
                     .with_accessibility({.role = AccessibilityRole::list_item, .label = "Item", .position = i + 1, .set_size = 3}));
    return div().id("dialog").size_full().flex_col().with_accessibility({.role = AccessibilityRole::dialog, .label = "Settings", .modal = true})
        .child(div().id("wrap").child(div().id("check").size(px(10)).with_accessibility(
            {.role = AccessibilityRole::checkbox, .label = "Wrap lines", .checked = true})))
        .child(std::move(list));
  });
  const auto& nodes = f.t.frame(f.window).accessibility;
  // Dialog 0, checkbox 1, list 2, items 3 to 5. The "wrap" div has no role and gives no node, so
  // its child hangs on the nearest ancestor that has one.
  ASSERT_EQ(nodes.size(), 6u);
  EXPECT_EQ(to_string(nodes[0].node.role), "dialog");
  EXPECT_EQ(nodes[1].parent, 0);  // the box between is no node of its own
  EXPECT_EQ(nodes[1].node.checked, true);
  EXPECT_EQ(nodes[4].parent, 2);
  EXPECT_EQ(nodes[4].node.position, 2u);
  EXPECT_EQ(nodes[4].bounds, (f.t.frame(f.window).bounds_of("item-1")).value());
}

TEST(Input, AListOfRowsOfDifferingHeightsLearnsThemAndKeepsItsPlace) {
  ListState state(1000, 20);
  auto height = [](std::size_t i) { return 10.f + static_cast<float>(i % 3) * 15; };  // 10, 25, 40
  Fixture f([&](Window&) {
    return div().id("root").size_full().flex_col().child(
        list("rows", state, [&](std::size_t i) { return div().h(px(height(i))); }, 50).grow());
  });
  // The first frame met the viewport and learnt heights: the rows in view and 50 px below.
  EXPECT_EQ(state.height_of(0), 10);
  EXPECT_EQ(state.height_of(2), 40);
  EXPECT_EQ(f.t.frame(f.window).bounds_of("row-3")->origin.y, 75);
  EXPECT_FALSE(state.height_of(999));
  // 1000 is one past the last row, so its top is the full height of the content, whether or not
  // the rows were measured.
  EXPECT_EQ(state.scroll().content().height, state.top_of(1000));

  state.scroll_to(500);
  f.with_window([](Window& w) { w.refresh(); });
  EXPECT_EQ(f.t.frame(f.window).bounds_of("row-500")->origin.y, 0);
  EXPECT_EQ(state.height_of(500), height(500));
  // Rows above that are learnt (the overdraw) leave the anchored row where it is.
  EXPECT_TRUE(state.height_of(499));
  f.t.simulate_scroll(f.window, "rows", {ScrollDelta::Unit::pixels, {0, -30}});
  auto [row, offset] = state.position();
  // The position is a row plus how far it is scrolled past the top edge, so that row is drawn at
  // minus the offset.
  EXPECT_EQ(f.t.frame(f.window).bounds_of("row-" + std::to_string(row))->origin.y, -offset);
  // Packs row and offset into one number to compare them in order; more than 500,000 means the
  // view moved past the top of row 500.
  EXPECT_GT(row * 1000 + static_cast<std::size_t>(offset), 500'000u);

  // Rows put in above the anchor keep the view on the same row.
  state.splice(0, 0, 10);
  f.with_window([](Window& w) { w.refresh(); });
  EXPECT_EQ(state.position().first, row + 10);
  EXPECT_EQ(state.count(), 1010u);
}

}  // namespace
}  // namespace olva::ui
