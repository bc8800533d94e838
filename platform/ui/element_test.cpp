// The element tree laid out and hit-tested: boxes and text through the frame builder, overlays,
// deferred layers, element state, and the window drawing a view's elements each frame.
#include <gtest/gtest.h>

#include "ui/app.h"
#include "ui/element.h"
#include "ui/frame.h"
#include "ui/test_app.h"

namespace olva::ui {
namespace {

/// Frames drawn with fixed-advance text: 8 px a character at 16 px, lines of 20.
struct Drawer {
  std::shared_ptr<TextSystem> text = fixed_text_system(0.5f);
  ElementStates states;
  Frame draw(const Element& root, Size viewport = {400, 300}, float rem = 16) {
    return draw_frame(root, {.viewport = viewport, .rem = rem, .text = text.get(), .states = &states});
  }
};

Bounds B(float x, float y, float w, float h) { return {{x, y}, {w, h}}; }

TEST(Elements, LayOutBoxesAndText) {
  Drawer d;
  // A window: a title bar of 2 rem, a sidebar of a quarter and a content pane that takes the rest.
  Element root = div().id("root").flex_col().size_full()
      .child(div().id("titlebar").h(rems(2)).pad_x(px(8)).items_center().gap(px(4)).border_sides({0, 0, 1, 0})
                 .child(text("Olva").id("title"))
                 .child(div().id("spacer").grow())
                 .child(div().id("close").size(px(16))))
      .child(div().id("body").grow().flex_row()
                 .child(div().id("sidebar").flex_col().w(fraction(0.25)).p(px(4))
                            .child(text("a sidebar entry that wraps").id("entry")))
                 .child(div().id("content").flex_col().grow().p(rems(0.5)).child(div().id("card").h(px(40)).m(px(2)))));
  Frame f = d.draw(root);
  struct Row {
    const char* id;
    Bounds want;
  } rows[] = {
      {"root", B(0, 0, 400, 300)},
      {"root/titlebar", B(0, 0, 400, 32)},
      {"title", B(8, 5.5f, 32, 20)},  // 4 characters, centred in the 31 px above the border
      {"spacer", B(44, 15.5f, 328, 0)},  // centred, so not stretched
      {"close", B(376, 7.5f, 16, 16)},
      {"body", B(0, 32, 400, 268)},
      {"sidebar", B(0, 32, 100, 268)},
      // 92 px of room: 11 characters a line, broken at spaces
      {"entry", B(4, 36, 92, 60)},
      {"content", B(100, 32, 300, 268)},
      {"card", B(110, 42, 280, 40)},
  };
  for (const Row& r : rows) {
    auto b = f.bounds_of(r.id);
    ASSERT_TRUE(b) << r.id;
    EXPECT_EQ(*b, r.want) << r.id;
  }
  const LaidOutElement* entry = f.find("entry");
  ASSERT_TRUE(entry->text);
  EXPECT_EQ(entry->text->wrap_offsets(), (std::vector<std::size_t>{10, 21}));
  EXPECT_EQ(entry->id_path, "root/body/sidebar/entry");
}

TEST(Elements, RootsAtTheirContentSize) {
  Drawer d;
  Element menu = div().id("menu").flex_col().p(px(4)).child(text("Copy")).child(text("Paste all"));
  Frame f = draw_alone(menu, {30, 40}, {.viewport = {400, 300}, .rem = 16, .text = d.text.get()});
  EXPECT_EQ(f.bounds_of("menu"), B(30, 40, 80, 48));  // 9 characters wide, two lines, padded
  // Zero-size elements still take part, at no size.
  Frame z = d.draw(div().id("row").child(div().id("empty")).child(div().id("box").size(px(10))));
  EXPECT_EQ(z.bounds_of("empty"), B(0, 0, 0, 300));
  EXPECT_EQ(z.bounds_of("box"), B(0, 0, 10, 10));
}

TEST(Elements, HitTestingFollowsPaintOrderMasksAndOcclusion) {
  Drawer d;
  Element root = div().id("root").size_full()
      .child(div().id("list").w(px(100)).h(px(50)).overflow_hidden().flex_col()
                 .child(div().id("row-1").h(px(40)).cursor(CursorStyle::pointing_hand))
                 .child(div().id("row-2").h(px(40)).cursor(CursorStyle::ibeam)))
      .child(deferred(div().id("popover").absolute().left(px(50)).top(px(10)).size(px(60)).occluding(), 1))
      .child(div().id("under").absolute().left(px(200)).top(px(0)).size(px(50))
                 .child(div().id("over").size(px(20)).cursor(CursorStyle::resize_left_right)));
  Frame f = d.draw(root);
  struct Row {
    Point at;
    const char* topmost;
    CursorStyle cursor;
  } rows[] = {
      {{10, 10}, "root/list/row-1", CursorStyle::pointing_hand},
      {{10, 45}, "root/list/row-2", CursorStyle::ibeam},
      {{10, 60}, "root", CursorStyle::arrow},  // row-2 runs on below the list, clipped away
      {{55, 15}, "root/popover", CursorStyle::arrow},  // the deferred layer is on top and occludes
      {{205, 5}, "root/under/over", CursorStyle::resize_left_right},
      {{240, 40}, "root/under", CursorStyle::arrow},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(f.topmost(r.at).value_or(""), r.topmost) << r.at.x << "," << r.at.y;
    EXPECT_EQ(f.cursor_at(r.at), r.cursor) << r.at.x << "," << r.at.y;
  }
  // Under the popover nothing else is hit; elsewhere the parents are hit too, innermost first.
  EXPECT_EQ(f.hit_test({55, 15}).size(), 1u);
  auto nested = f.hit_test({205, 5});
  ASSERT_EQ(nested.size(), 3u);
  EXPECT_EQ(nested[1]->id_path, "root/under");
  EXPECT_EQ(nested[2]->id_path, "root");
}

TEST(Elements, AnchoredOverlaysFlipAndStayInTheWindow) {
  Drawer d;
  auto menu = [](Anchor a) {
    return anchored(a).child(div().id("menu").w(px(100)).h(px(80)));
  };
  struct Row {
    const char* name;
    Anchor anchor;
    Bounds want;
  } rows[] = {
      {"below its target", {.target = B(10, 10, 50, 20), .side = Side::bottom, .offset = 4}, B(10, 34, 100, 80)},
      {"flipped above when below does not fit",
       {.target = B(10, 250, 50, 20), .side = Side::bottom, .offset = 4}, B(10, 166, 100, 80)},
      {"flipped left", {.target = B(350, 10, 20, 20), .side = Side::right}, B(250, 10, 100, 80)},
      {"by its bottom-right corner", {.position = Point{300, 200}, .window_coordinates = true,
                                      .corner = Corner::bottom_right}, B(200, 120, 100, 80)},
      {"clamped with a margin", {.position = Point{380, 290}, .window_coordinates = true, .margin = 8},
       B(292, 212, 100, 80)},
  };
  for (const Row& r : rows) {
    Frame f = d.draw(div().id("root").size_full().child(menu(r.anchor)));
    EXPECT_EQ(f.bounds_of("menu"), r.want) << r.name;
    // An overlay is painted and hit above the tree.
    EXPECT_EQ(f.topmost(r.want.center()).value_or(""), "root/menu") << r.name;
  }
  // Relative to the parent's origin unless told otherwise.
  Frame f = d.draw(div().id("root").size_full().child(
      div().id("anchor-host").absolute().left(px(40)).top(px(30)).child(menu({.position = Point{5, 5}}))));
  EXPECT_EQ(f.bounds_of("menu"), B(45, 35, 100, 80));
}

TEST(Elements, StateIsKeptByIdPathWhileDrawn) {
  Drawer d;
  int painted = 0;
  auto counter = [&](const char* id) {
    return canvas([&](Bounds, PaintContext& cx) {
             ++cx.state<int>();
             painted = cx.state<int>();
           }).id(id).size(px(10));
  };
  d.draw(div().id("root").child(counter("a")));
  d.draw(div().id("root").child(counter("a")));
  EXPECT_EQ(painted, 2);
  EXPECT_TRUE(d.states.has("root/a"));
  d.draw(div().id("root").child(counter("b")));  // "a" was not drawn: its state went
  EXPECT_EQ(painted, 1);
  EXPECT_FALSE(d.states.has("root/a"));
  d.draw(div().id("root").child(counter("a")));
  EXPECT_EQ(painted, 1);
}

TEST(Elements, MeasuredCustomElementsGetTheirSize) {
  Drawer d;
  std::vector<MeasureInput> asked;
  Bounds painted_at;
  Element root = div().w(px(200)).flex_col().items(AlignItems::start).child(
      canvas([&](Bounds b, PaintContext&) { painted_at = b; },
             [&](const MeasureInput& in) {
               asked.push_back(in);
               // Square, as wide as it may be up to 120.
               float w = in.width_mode == MeasureMode::undefined ? 120 : std::min(120.f, in.width);
               return Size{w, w};
             })
          .id("chart"));
  Frame f = d.draw(root);
  EXPECT_EQ(f.bounds_of("chart"), B(0, 0, 120, 120));
  EXPECT_EQ(painted_at, B(0, 0, 120, 120));
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front().width_mode, MeasureMode::at_most);
  EXPECT_EQ(asked.front().width, 200);
  EXPECT_TRUE(is_kebab_case("close-button"));
  for (const char* bad : {"", "Close", "close_button", "-a", "a-", "a--b"}) EXPECT_FALSE(is_kebab_case(bad)) << bad;
}

struct Counter {
  int count = 0;
  Element render(Window& w, Context<Counter>&) {
    return div().id("root").size_full().flex_col().items(AlignItems::start).p(rems(1))
        .child(text("count " + std::to_string(count)).id("label"))
        .child(div().id("bar").h(rems(1)).w(px(10.0f * count)).bg(rgb(0x3366ff)))
        .child(text(w.title()).id("title"));
  }
};

TEST(Elements, WindowsDrawTheirViewEachFrame) {
  TestApp t({.text = fixed_text_system(0.5f)});
  WindowHandle<Counter> handle;
  t.launch([&](App& app) {
    handle = *app.open_window<Counter>(
        {.bounds = WindowBounds{.bounds = B(0, 0, 300, 200)}, .titlebar = TitlebarOptions{.title = "Counter"}},
        [](Window&, App& app) { return app.insert_entity(Counter{}); });
  });
  const Frame& first = t.frame(handle);
  EXPECT_EQ(first.viewport, (Size{300, 200}));
  EXPECT_EQ(first.bounds_of("label"), B(16, 16, 56, 20));
  EXPECT_EQ(first.bounds_of("bar"), B(16, 36, 0, 16));
  EXPECT_EQ(t.native(handle).presented(), 1u);
  t.update([&](App& app) {
    (void)handle.update(app, [](Counter& c, Window&, Context<Counter>& cx) {
      c.count = 3;
      cx.notify();
    });
  });
  EXPECT_EQ(t.frame(handle).bounds_of("bar"), B(16, 36, 30, 16));
  EXPECT_EQ(t.frame(handle).find("label")->text->spec().text, "count 3");
  EXPECT_EQ(t.native(handle).presented(), 2u);
  // Zoom scales rems: the padding, the text and the bar's height double.
  t.update([&](App& app) { (void)app.update_window(handle, [](Window& w, App&) { w.set_zoom(2); }); });
  EXPECT_EQ(t.frame(handle).bounds_of("label"), B(32, 32, 112, 40));
  EXPECT_EQ(t.frame(handle).bounds_of("bar"), B(32, 72, 30, 32));
  EXPECT_EQ(t.center_of(handle, "bar"), (Point{47, 88}));
}

}  // namespace
}  // namespace olva::ui
