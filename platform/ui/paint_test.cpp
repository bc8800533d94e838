// Paint: display-list snapshots of composed views, and the Cairo rasteriser checked by pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>

#include "base/testing/folders.h"
#include "base/testing/temp.h"
#include "ui/frame.h"
#include "ui/raster.h"
#include "ui/test_app.h"

namespace olva::ui {
namespace {

Bounds B(float x, float y, float w, float h) { return {{x, y}, {w, h}}; }

/// Compares a scene's text form with platform/ui/testdata/<name>.scene (OLVA_UPDATE_SNAPSHOTS=1
/// writes it instead).
void expect_snapshot(const Scene& scene, const std::string& name) {
  auto path = base::testing::source_folder() / "platform/ui/testdata" / (name + ".scene");
  std::string got = scene.describe();
  // Update mode returns before any comparison, so such a run passes whatever was drawn.
  if (std::getenv("OLVA_UPDATE_SNAPSHOTS")) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << got;
    return;
  }
  std::ifstream in(path);
  // A fatal assertion leaves only this helper; the calling test carries on with its next snapshot.
  ASSERT_TRUE(in) << path << " is missing: run with OLVA_UPDATE_SNAPSHOTS=1 to write it";
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << name;
}

// Draws one frame per call and passes no element states, so no view inherits anything from the one
// before. The text system is a member because draw_frame receives a bare pointer to it, which has
// to stay valid for the whole call.
struct Drawer {
  std::shared_ptr<TextSystem> text = fixed_text_system(0.5f);
  Frame draw(const Element& root, Size viewport = {400, 300}) {
    return draw_frame(root, {.viewport = viewport, .rem = 16, .text = text.get()});
  }
};

// Shared by the dialog and the menu, so a change here alters both snapshots. The primary flag
// switches colours only; size, padding and border stay the same.
Element button(const char* id, const char* label, bool primary) {
  return div().id(id).pad_x(px(12)).h(px(28)).items_center().rounded(6).border(1)
      .border_color(primary ? rgb(0x2457d6) : rgb(0xc8c8c8))
      .bg(primary ? rgb(0x3366ff) : rgb(0xffffff))
      .text_color(primary ? kWhite : kBlack)
      .cursor(CursorStyle::pointing_hand)
      .child(text(label));
}

TEST(Paint, ComposedViewsMatchTheirSnapshots) {
  Drawer d;
  // A dialog over a dimmed backdrop: a shadowed card with a title, a body and two buttons.
  Element dialog = div().id("root").size_full().items_center().justify_center()
      .child(div().id("backdrop").absolute().left(px(0)).top(px(0)).size_full().bg(rgba(0x00000066)))
      .child(div().id("dialog").w(px(240)).flex_col().p(px(16)).gap(px(12)).bg(kWhite).rounded(10)
                 .shadow({rgba(0x00000040), {0, 8}, 24, 2})
                 .child(text("Delete pane?").id("title").font_weight(FontWeight::bold))
                 .child(text("Its history stays on disk.").id("body").text_color(rgb(0x555555)))
                 .child(div().id("buttons").gap(px(8)).justify(Justify::end)
                            .child(button("cancel", "Cancel", false))
                            .child(button("delete", "Delete", true))));
  expect_snapshot(d.draw(dialog).scene, "dialog");

  // A menu opened from a button, with a separator and a submenu beside its row, on layers above.
  Element menu = div().id("root").size_full()
      .child(button("open-menu", "File", false))
      .child(deferred(anchored({.target = B(0, 0, 60, 28), .side = Side::bottom, .offset = 2, .margin = 4})
                          .child(div().id("menu").flex_col().w(px(160)).pad_y(px(4)).bg(kWhite).rounded(6)
                                     .border(1).border_color(rgb(0xdddddd))
                                     .shadow({rgba(0x00000030), {0, 4}, 12, 0})
                                     .child(div().id("new").pad_x(px(8)).h(px(24)).items_center().child(text("New")))
                                     .child(div().h(px(1)).m(px(4)).bg(rgb(0xeeeeee)))
                                     .child(div().id("recent").pad_x(px(8)).h(px(24)).items_center()
                                                .bg(rgb(0xe8f0ff)).child(text("Recent")))),
                      2))
      .child(anchored({.target = B(164, 59, 160, 24), .side = Side::right, .margin = 4})
                 .with_priority(3)
                 .child(div().id("submenu").flex_col().w(px(120)).p(px(4)).bg(kWhite).rounded(6)
                            .child(text("notes.md")).child(text("plan.md"))));
  // Both anchor targets are literal rectangles, not bounds read from laid-out elements, so
  // resizing the button or the menu does not move them. The submenu has priority 3 against the
  // menu's 2.
  expect_snapshot(d.draw(menu).scene, "menu");

  // A progress ring (annular sectors), a gradient bar and a clipped, faded list.
  Element ring = div().id("root").size_full().gap(px(10)).p(px(10))
      .child(canvas([](Bounds b, PaintContext& cx) {
               Point c = b.center();
               // The full grey circle has to come first, since the green arc is painted over it
               // with the same radii.
               cx.path(annular_sector(c, 14, 20, 0, 2 * std::numbers::pi_v<float>, solid(rgb(0xe0e0e0))));
               // Angles start at the right and, as y grows downwards, run clockwise. From -pi/2 at
               // the top to pi/4 is 135 degrees, or 37.5% of the ring.
               cx.path(annular_sector(c, 14, 20, -std::numbers::pi_v<float> / 2, std::numbers::pi_v<float> / 4,
                                      solid(rgb(0x33aa55))));
             }).id("ring").size(px(48)))
      .child(div().id("bar").w(px(120)).h(px(12)).rounded(6)
                 .bg(linear_gradient(90, {rgb(0x3366ff), 0}, {rgb(0x33ccaa), 1})))
      .child(div().id("list").flex_col().h(px(30)).w(px(100)).overflow_hidden().opacity(0.5)
                 .child(text("first").shrink_0()).child(text("second").shrink_0()).child(text("third").shrink_0()));
  expect_snapshot(d.draw(ring).scene, "ring");
}

/// Pixels as straight-alpha colours.
Color at(const Image& img, int x, int y) { return unpremultiply(img.at(x, y)); }
// Checks each channel on its own, so a failure shows which one is off. Alpha counts too, so a
// partly covered pixel does not match an opaque colour. The tolerance is absolute: 0.01 is about
// 2.5 steps of 255.
void expect_color(Color got, Color want, float tolerance, const char* what) {
  EXPECT_NEAR(got.r, want.r, tolerance) << what;
  EXPECT_NEAR(got.g, want.g, tolerance) << what;
  EXPECT_NEAR(got.b, want.b, tolerance) << what;
  EXPECT_NEAR(got.a, want.a, tolerance) << what;
}

TEST(Paint, RasterisesQuadsBordersCornersAndGradients) {
  Scene s;
  Bounds all = B(0, 0, 100, 60);
  // The fourth edge width is the left one and the fourth corner radius the bottom-left. The quad
  // spans 10 to 50, so its left border fills columns 10 to 15 and the red begins at 16, which is
  // why 11 and 16 are sampled below.
  s.push({Quad{B(10, 10, 40, 40), solid(rgb(0xff0000)), Edges<float>{2, 2, 2, 6}, rgb(0x0000ff), Corners{0, 0, 0, 12}},
          all});
  s.push({Quad{B(60, 10, 30, 10), linear_gradient(90, {rgb(0x000000), 0}, {rgb(0xffffff), 1}), {}, {}, {}}, all});
  s.push({Quad{B(60, 30, 30, 20), solid(rgb(0x00ff00)), {}, {}, {}}, all, 0.5f});
  Image img = rasterize(s, {100, 60});
  expect_color(at(img, 30, 30), rgb(0xff0000), 0.01f, "inside");
  expect_color(at(img, 11, 30), rgb(0x0000ff), 0.01f, "left border, 6 wide");
  expect_color(at(img, 16, 30), rgb(0xff0000), 0.01f, "past the left border");
  expect_color(at(img, 30, 10), rgb(0x0000ff), 0.01f, "top border");
  // The corner's arc is centred on (22, 38) with radius 12. This pixel's centre is about 16 away,
  // wholly outside the curve, so its alpha can be compared with exactly zero.
  EXPECT_EQ(at(img, 10, 49).a, 0) << "the rounded bottom-left corner is cut";
  expect_color(at(img, 49, 49), rgb(0x0000ff), 0.01f, "the square bottom-right corner");
  Color left = at(img, 61, 15), right = at(img, 88, 15);
  // The gradient runs from x = 60 to 90. The centre of pixel 61 is 5% along and that of pixel 88
  // is 95%, so both fall within the bounds of 0.1 and 0.9.
  EXPECT_LT(left.r, 0.1f);
  EXPECT_GT(right.r, 0.9f);
  // The expected alpha 0x80 is 128 / 255, slightly over one half, and undoing the
  // premultiplication magnifies rounding at low alpha, so the tolerance is wider here.
  expect_color(at(img, 75, 40), rgba(0x00ff0080), 0.02f, "half opacity");
}

TEST(Paint, BlursShadowsAndClipsToMasks) {
  Scene s;
  Bounds all = B(0, 0, 120, 120);
  s.push({Shadow{B(40, 40, 40, 40), {}, rgb(0x000000), 12}, all});
  // Pushed after the shadow and large enough to cover every shadow sample. If the mask failed,
  // those alphas would all be 1, so the shadow checks depend on the clipping as well.
  s.push({Quad{B(0, 0, 200, 200), solid(rgb(0xff0000)), {}, {}, {}}, B(100, 100, 10, 10)});
  Image img = rasterize(s, {120, 120});
  // Dense inside, fading outwards, gone past the blur's reach.
  float centre = at(img, 60, 60).a, edge = at(img, 40, 60).a, out = at(img, 32, 60).a, far = at(img, 20, 60).a;
  EXPECT_GT(centre, 0.95f);
  EXPECT_GT(edge, 0.3f);
  // Column 40 is the first inside the shadow's box, where a symmetric blur leaves about half the
  // density. Column 32 lies 8 pixels outside, within the blur of 12, while column 20 lies 20
  // outside.
  EXPECT_LT(edge, 0.7f);
  EXPECT_GT(out, 0.0f);
  EXPECT_LT(out, edge);
  EXPECT_EQ(far, 0);
  // The big quad shows only through its mask.
  expect_color(at(img, 105, 105), rgb(0xff0000), 0.01f, "inside the mask");
  EXPECT_EQ(at(img, 95, 105).a, 0);
  // Twice the scale: twice the pixels, the same picture.
  Image big = rasterize(s, {120, 120}, 2);
  EXPECT_EQ(big.width, 240);
  // At scale 2, pixel 210 shows the same place as pixel 105 did above, because scene coordinates
  // stay unscaled.
  expect_color(at(big, 210, 210), rgb(0xff0000), 0.01f, "scaled mask");
}

TEST(Paint, DrawsPathsArcsAndIcons) {
  Scene s;
  Bounds all = B(0, 0, 100, 100);
  // From 0 to pi is the lower half, as y grows downwards. The band lies 20 to 40 from the centre,
  // so (50, 80), at distance 30, is inside it and (50, 20) is its mirror image in the missing
  // half.
  s.push({annular_sector({50, 50}, 20, 40, 0, std::numbers::pi_v<float>, solid(rgb(0x00aa00))), all});
  // A stroke is centred on its line: 4 wide at y = 5 it covers y from 3 to 7, so the sampled row
  // is fully covered.
  s.push({PathBuilder().move_to({5, 5}).line_to({45, 5}).stroke(rgb(0xff0000), 4), all});
  auto icon = SvgAsset::parse(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10" fill="currentColor"/></svg>)");
  // Fatal, because the lines below dereference the icon.
  ASSERT_TRUE(icon) << icon.error().message;
  EXPECT_EQ((*icon)->intrinsic_size(), (Size{10, 10}));
  // The 10 by 10 icon is stretched to 20 by 20, and its currentColor fill takes the blue given
  // here.
  s.push({SvgPrimitive{B(70, 5, 20, 20), *icon, rgb(0x0000ff)}, all});
  Image img = rasterize(s, {100, 100});
  expect_color(at(img, 50, 80), rgb(0x00aa00), 0.01f, "the lower half of the ring");
  EXPECT_EQ(at(img, 50, 50).a, 0) << "its hole";
  EXPECT_EQ(at(img, 50, 20).a, 0) << "its upper half";
  expect_color(at(img, 25, 5), rgb(0xff0000), 0.01f, "the stroke");
  expect_color(at(img, 80, 15), rgb(0x0000ff), 0.01f, "the icon in its colour");
  EXPECT_FALSE(SvgAsset::parse("<svg"));
}

TEST(Paint, ImagesRoundTripThroughPng) {
  Image img;
  img.width = 3;
  img.height = 2;
  // Pixels are row by row, alpha in the top byte, with colour premultiplied: 0x80800000 is pure
  // red at half alpha. PNG stores straight alpha, so the round trip has to divide and multiply
  // again; these values survive that exactly.
  img.pixels = {0xffff0000, 0xff00ff00, 0xff0000ff, 0x80800000, 0x00000000, 0xffffffff};
  base::testing::TempDir dir;
  ASSERT_TRUE(write_png(img, dir.file("a.png")));
  auto back = load_image(dir.file("a.png"));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ((*back)->width, 3);
  EXPECT_EQ((*back)->pixels, img.pixels);
  // Painted at twice its size into rounded bounds.
  Scene s;
  s.push({ImagePrimitive{B(0, 0, 6, 4), *back, {}}, B(0, 0, 6, 4)});
  Image out = rasterize(s, {6, 4});
  expect_color(at(out, 0, 0), rgb(0xff0000), 0.05f, "scaled pixel");
  EXPECT_FALSE(decode_image("not an image"));
  // This input and the next start with a genuine PNG or JPEG signature followed by junk, so a
  // matching start alone must not pass as an image. The lengths are explicit; 16 takes in the
  // literal's closing zero byte.
  EXPECT_FALSE(decode_image(std::string("\x89PNG\r\n\x1a\n broken", 16)));
  EXPECT_FALSE(decode_image(std::string("\xFF\xD8\xFF\xE0 broken", 11)));
  EXPECT_FALSE(decode_image("RIFF\x10\0\0\0WEBPVP8 broken"));
}

TEST(Paint, DecodesJpegAndWebp) {
  auto data = base::testing::source_folder() / "platform/ui/testdata";
  // 8 by 8, red on the left half and blue on the right (lossy).
  auto jpeg = load_image((data / "red-blue.jpg").string());
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  EXPECT_EQ((*jpeg)->width, 8);
  EXPECT_EQ((*jpeg)->height, 8);
  // Both samples keep away from the boundary at x = 4, where lossy compression can mix the two
  // colours.
  expect_color(unpremultiply((*jpeg)->at(1, 1)), rgb(0xff0000), 0.1f, "jpeg left");
  expect_color(unpremultiply((*jpeg)->at(6, 6)), rgb(0x0000ff), 0.1f, "jpeg right");
  // 4 by 4, lossless: the top half red, the bottom half blue, every other pixel half transparent.
  auto webp = load_image((data / "red-blue.webp").string());
  ASSERT_TRUE(webp) << webp.error().message;
  EXPECT_EQ((*webp)->width, 4);
  // Lossless data allows exact comparison of the stored values, without converting to straight
  // alpha first.
  EXPECT_EQ((*webp)->at(1, 0), 0xffff0000u);
  EXPECT_EQ((*webp)->at(0, 0), 0x80800000u);  // premultiplied
  EXPECT_EQ((*webp)->at(3, 3), 0xff0000ffu);
}

TEST(Paint, PaintsTextWithRunColoursAndSquiggles) {
  if (!std::filesystem::exists(std::string(kDejaVuFolder) + "/DejaVuSans.ttf")) GTEST_SKIP() << "no DejaVu fonts";
  auto text = pango_text_system({kDejaVuFolder});
  TextSpec spec;
  spec.text = "RRRR BBBB";
  spec.font_size = 24;
  spec.font.weight = FontWeight::black;
  // The run lengths 4, 1 and 4 add up to the nine characters of the text; the space has a run of
  // its own that sets no colour.
  spec.runs = {{.length = 4, .color = rgb(0xff0000)},
               {.length = 1},
               {.length = 4, .color = rgb(0x0000ff), .underline = TextDecoration{rgb(0x00aa00), 2, true}}};
  auto shaped = text->shape(spec);
  Scene s;
  s.push({TextPrimitive{shaped, {0, 0}}, B(0, 0, 200, 40)});
  // On white, both the ground and the pale antialiased edges fail the colour tests below, so only
  // solidly coloured pixels are counted.
  Image img = rasterize(s, {200, 40}, 1, kWhite);
  // Bounds are cut to whole pixels and the upper ones are excluded, so the areas left and right of
  // the same split share no column.
  auto count = [&](float x0, float x1, float y0, float y1, auto pred) {
    int n = 0;
    for (int y = static_cast<int>(y0); y < static_cast<int>(y1); ++y)
      for (int x = static_cast<int>(x0); x < static_cast<int>(x1); ++x) n += pred(at(img, x, y)) ? 1 : 0;
    return n;
  };
  const TextLine& line = shaped->lines()[0];
  // Four Rs and a space are glyphs 0 to 4, so glyph 5 is the first B. This relies on one glyph for
  // each character.
  float split = line.glyphs[5].x;
  auto reddish = [](Color c) { return c.r > 0.8f && c.g < 0.3f && c.b < 0.3f; };
  auto bluish = [](Color c) { return c.b > 0.8f && c.r < 0.3f && c.g < 0.3f; };
  auto greenish = [](Color c) { return c.g > 0.5f && c.r < 0.3f && c.b < 0.3f; };
  // The minimum only shows that the colour is there in quantity, since the exact count depends on
  // the font's outlines; the zero checks are exact.
  EXPECT_GT(count(0, split, 0, line.baseline, reddish), 50);
  EXPECT_EQ(count(0, split, 0, line.baseline, bluish), 0);
  EXPECT_GT(count(split, shaped->size().width, 0, line.baseline, bluish), 50);
  // The wavy underline sits under the blue word only.
  EXPECT_GT(count(split, shaped->size().width, line.baseline, line.height, greenish), 5);
  EXPECT_EQ(count(0, split, line.baseline, line.height, greenish), 0);
}

TEST(Paint, TestAppSnapshotsAWindow) {
  TestApp t({.text = fixed_text_system(0.5f)});
  struct View {
    Element render(Window&, Context<View>&) {
      return div().size_full().p(px(10)).child(div().id("box").size(px(20)).bg(rgb(0x336699)));
    }
  };
  WindowHandle<View> w;
  // The callback fills w by reference, so launch has to run it before the snapshot uses the
  // handle.
  t.launch([&](App& app) {
    w = *app.open_window<View>({.bounds = WindowBounds{.bounds = B(0, 0, 64, 48)}},
                               [](Window&, App& app) { return app.insert_entity(View{}); });
  });
  Image img = t.snapshot(w);
  EXPECT_EQ(img.width, 64);
  // Padding of 10 and a size of 20 put the box at 10 to 30 on both axes, so (20, 20) is inside it
  // and (5, 5) is in the padding.
  expect_color(at(img, 20, 20), rgb(0x336699), 0.01f, "the box");
  expect_color(at(img, 5, 5), kWhite, 0.01f, "the window's ground");
  base::testing::TempDir dir;
  ASSERT_TRUE(write_png(img, dir.file("window.png")));
  // A PNG's signature, header and end chunk alone take 45 bytes, so a larger file must also hold
  // something more.
  EXPECT_GT(std::filesystem::file_size(dir.file("window.png")), 50u);
}

}  // namespace
}  // namespace olva::ui
