// Text shaping and measuring with Pango on the DejaVu fonts, and the fixed-advance system.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "ui/text.h"

namespace olva::ui {
namespace {

class PangoText : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(std::string(kDejaVuFolder) + "/DejaVuSans.ttf"))
      GTEST_SKIP() << "fonts-dejavu-core is not installed (scripts/setup installs it)";
    text_ = pango_text_system({kDejaVuFolder});
  }
  std::shared_ptr<const ShapedText> shape(std::string s, float size = 16, std::optional<float> wrap = {},
                                          Font font = {}) {
    TextSpec spec;
    spec.text = std::move(s);
    spec.font_size = size;
    spec.wrap_width = wrap;
    spec.font = std::move(font);
    return text_->shape(spec);
  }
  std::shared_ptr<TextSystem> text_;
};

TEST_F(PangoText, MeasuresDejaVuAdvances) {
  // DejaVu Sans Mono advances 1233/2048 of the size; Sans has its own widths per letter.
  Font mono{.family = "DejaVu Sans Mono"};
  struct Case {
    const char* text;
    float size;
    float width;
  } cases[] = {
      {"a", 16, 16 * 1233.0f / 2048}, {"abcdefghij", 16, 160 * 1233.0f / 2048}, {"abc", 32, 96 * 1233.0f / 2048},
      {"", 16, 0},
  };
  for (const auto& c : cases) {
    auto t = shape(c.text, c.size, {}, mono);
    EXPECT_NEAR(t->size().width, c.width, 0.05) << c.text;
    EXPECT_EQ(t->lines().size(), 1u) << c.text;
  }
  // Every glyph of a monospaced line sits one advance after the last.
  auto t = shape("mono spaced", 16, {}, mono);
  const auto& g = t->lines()[0].glyphs;
  ASSERT_EQ(g.size(), 11u);
  for (std::size_t i = 0; i < g.size(); ++i) EXPECT_NEAR(g[i].x, i * 16 * 1233.0f / 2048, 0.05);
  // The line height is the font's (ascent plus descent) at the size.
  EXPECT_NEAR(t->size().height, 18.8, 0.5);
  // Proportional text: "i" is narrower than "m"; bold is wider than regular.
  EXPECT_LT(shape("iiii")->size().width, shape("mmmm")->size().width);
  Font bold{.weight = FontWeight::bold};
  EXPECT_GT(shape("Weight", 16, {}, bold)->size().width, shape("Weight")->size().width);
}

TEST_F(PangoText, FallsBackToTheNextFamily) {
  Font missing{.family = "No Such Font", .fallbacks = {"DejaVu Sans Mono"}};
  EXPECT_NEAR(shape("iiii", 16, {}, missing)->size().width, shape("mmmm", 16, {}, missing)->size().width, 0.05);
}

TEST_F(PangoText, WrapsAtWordsAndInsideLongWords) {
  Font mono{.family = "DejaVu Sans Mono"};
  float adv = 10 * 1233.0f / 2048;  // at size 10
  struct Case {
    const char* text;
    float width_in_chars;
    std::vector<std::size_t> offsets;
  } cases[] = {
      {"the quick brown fox", 10.5f, {10}},          // "the quick " | "brown fox"
      {"the quick brown fox", 5.5f, {4, 10, 16}},     // a word a line
      {"abcdefghijkl", 5.5f, {5, 10}},                // a word longer than the line breaks inside
      {"one\ntwo three", 40, {4}},                    // a newline always breaks
      {"fits on one line", 40, {}},
  };
  for (const auto& c : cases) {
    TextSpec spec;
    spec.text = c.text;
    spec.font = mono;
    spec.font_size = 10;
    spec.wrap_width = c.width_in_chars * adv;
    auto t = text_->shape(spec);
    EXPECT_EQ(t->wrap_offsets(), c.offsets) << c.text << " at " << c.width_in_chars;
    for (const TextLine& l : t->lines()) EXPECT_LE(l.width, *spec.wrap_width + 0.01f) << c.text;
  }
}

TEST_F(PangoText, IndexAndPositionRoundTrip) {
  auto t = shape("Hé wörld, ok", 16, 60.0f);  // multi-byte letters, two lines
  ASSERT_GE(t->lines().size(), 2u);
  for (const TextLine& line : t->lines()) {
    for (const Glyph& g : line.glyphs) {
      Point p = t->position_for_index(g.index);
      EXPECT_NEAR(p.x, g.x, 0.01) << g.index;
      EXPECT_NEAR(p.y, line.y, 0.01) << g.index;
      // A point just inside the glyph's left half is that glyph; its right half, the next one.
      EXPECT_EQ(t->index_for_position({g.x + g.width * 0.25f, line.y + 1}), g.index);
    }
  }
  const TextLine& first = t->lines()[0];
  EXPECT_EQ(t->index_for_position({-5, 1}), first.start);       // left of a line: its start
  EXPECT_EQ(t->index_for_position({999, 1000}), t->spec().text.size());  // past the end: the end
  // "é" is two bytes: the glyph after it starts two bytes on.
  EXPECT_EQ(first.glyphs[1].index, 1u);
  EXPECT_EQ(first.glyphs[2].index, 3u);
}

TEST_F(PangoText, EllipsisCutsToOneLine) {
  TextSpec spec;
  spec.text = "a long title that does not fit";
  spec.wrap_width = 80;
  spec.ellipsis = true;
  auto cut = text_->shape(spec);
  EXPECT_TRUE(cut->ellipsized());
  EXPECT_EQ(cut->lines().size(), 1u);
  EXPECT_LE(cut->size().width, 80.01);
  spec.text = "short";
  EXPECT_FALSE(text_->shape(spec)->ellipsized());
}

TEST_F(PangoText, InlineObjectsTakeTheirWidth) {
  TextSpec spec;
  spec.text = "a\xEF\xBF\xBC" "b";  // a, U+FFFC, b
  spec.font = {.family = "DejaVu Sans Mono"};
  spec.objects = {InlineObject{1, {30, 12}, nullptr}};
  auto t = text_->shape(spec);
  float adv = 16 * 1233.0f / 2048;
  EXPECT_NEAR(t->position_for_index(4).x, adv + 30, 0.05);
  EXPECT_NEAR(t->size().width, 2 * adv + 30, 0.05);
}

TEST(CachedText, ReusesShapesForAFrameAfterTheirLastUse) {
  struct Counting final : TextSystem {
    std::shared_ptr<TextSystem> inner = fixed_text_system();
    int shaped = 0;
    std::shared_ptr<const ShapedText> shape(const TextSpec& spec) override {
      ++shaped;
      return inner->shape(spec);
    }
  };
  auto counting = std::make_shared<Counting>();
  auto cached = cached_text_system(counting);
  TextSpec a{.text = "a"}, b{.text = "b"}, wide{.text = "a", .wrap_width = 100};
  auto first = cached->shape(a);
  EXPECT_EQ(cached->shape(a), first);  // the same frame
  cached->shape(wide);                  // another spec is another shape
  EXPECT_EQ(counting->shaped, 2);
  cached->end_frame();
  EXPECT_EQ(cached->shape(a), first);  // used last frame: kept
  cached->end_frame();
  cached->shape(b);
  cached->end_frame();
  cached->end_frame();
  EXPECT_NE(cached->shape(a), first);  // two frames unused: shaped again
  EXPECT_EQ(counting->shaped, 4);
}

TEST(FixedText, GivesEveryCharacterTheSameAdvance) {
  auto sys = fixed_text_system(0.5f);
  TextSpec spec;
  spec.text = "ab cd ef";
  spec.font_size = 20;  // 10 px a character, lines of 25
  auto one = sys->shape(spec);
  EXPECT_EQ(one->size(), (Size{80, 25}));
  spec.wrap_width = 55;
  auto wrapped = sys->shape(spec);
  EXPECT_EQ(wrapped->wrap_offsets(), (std::vector<std::size_t>{6}));
  EXPECT_EQ(wrapped->position_for_index(6), (Point{0, 25}));
  EXPECT_EQ(wrapped->index_for_position({24, 30}), 8u);
  spec.ellipsis = true;
  auto cut = sys->shape(spec);
  EXPECT_TRUE(cut->ellipsized());
  EXPECT_LE(cut->size().width, 55);
}

}  // namespace
}  // namespace olva::ui
