#pragma once
// What an element looks like and how it is laid out: lengths, colours, edges and corners, and the
// style record the element tree, the layout and the paint all read.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/geometry.h"

namespace olva::ui {

/// A length before layout: pixels, rems of the window, a fraction of the parent's size, or auto.
struct Length {
  enum class Unit : std::uint8_t { auto_, px, rem, fraction };
  Unit unit = Unit::auto_;
  float value = 0;
  bool is_auto() const { return unit == Unit::auto_; }
  friend bool operator==(Length, Length) = default;
};
inline constexpr Length px(float v) { return {Length::Unit::px, v}; }
inline constexpr Length rems(float v) { return {Length::Unit::rem, v}; }
/// A fraction of the parent's inner size (0.5 is half).
inline constexpr Length fraction(float v) { return {Length::Unit::fraction, v}; }
inline constexpr Length auto_length() { return {}; }
inline constexpr Length full() { return fraction(1); }

template <class T>
struct Edges {
  T top{};
  T right{};
  T bottom{};
  T left{};
  static constexpr Edges all(T v) { return {v, v, v, v}; }
  friend bool operator==(const Edges&, const Edges&) = default;
};

/// Per-corner radii, in pixels.
struct Corners {
  float top_left = 0;
  float top_right = 0;
  float bottom_right = 0;
  float bottom_left = 0;
  static constexpr Corners all(float r) { return {r, r, r, r}; }
  bool any() const { return top_left > 0 || top_right > 0 || bottom_right > 0 || bottom_left > 0; }
  friend bool operator==(const Corners&, const Corners&) = default;
};

/// A straight-alpha colour, each channel 0 to 1.
struct Color {
  float r = 0;
  float g = 0;
  float b = 0;
  float a = 0;
  friend bool operator==(Color, Color) = default;
  bool transparent() const { return a <= 0; }
  Color with_alpha(float alpha) const { return {r, g, b, alpha}; }
  Color faded(float factor) const { return {r, g, b, a * factor}; }
};
/// 0xRRGGBBAA.
inline constexpr Color rgba(std::uint32_t hex) {
  return {((hex >> 24) & 0xff) / 255.0f, ((hex >> 16) & 0xff) / 255.0f, ((hex >> 8) & 0xff) / 255.0f,
          (hex & 0xff) / 255.0f};
}
/// 0xRRGGBB, opaque.
inline constexpr Color rgb(std::uint32_t hex) { return rgba((hex << 8) | 0xff); }
/// Hue, saturation, lightness and alpha, each 0 to 1.
Color hsla(float h, float s, float l, float a);
inline constexpr Color kBlack = {0, 0, 0, 1};
inline constexpr Color kWhite = {1, 1, 1, 1};
inline constexpr Color kTransparent = {0, 0, 0, 0};

/// One colour stop of a gradient, at 0 to 1 along it.
struct ColorStop {
  Color color;
  float at = 0;
  friend bool operator==(const ColorStop&, const ColorStop&) = default;
};

/// A background: a solid colour, or a linear gradient at an angle (degrees, 0 pointing up and 90
/// to the right, as CSS has it).
struct Fill {
  Color color;
  std::vector<ColorStop> gradient;  // two or more stops: a gradient
  float angle = 180;
  bool is_gradient() const { return gradient.size() >= 2; }
  bool visible() const;
  friend bool operator==(const Fill&, const Fill&) = default;
};
inline Fill solid(Color c) { return {.color = c}; }
inline Fill linear_gradient(float angle, ColorStop from, ColorStop to) {
  return {.gradient = {from, to}, .angle = angle};
}

/// A shadow behind a box: offset, blur radius and spread, in pixels.
struct BoxShadow {
  Color color;
  Point offset;
  float blur = 0;
  float spread = 0;
  friend bool operator==(const BoxShadow&, const BoxShadow&) = default;
};

enum class DisplayMode : std::uint8_t { flex, none };
enum class FlexDirection : std::uint8_t { row, column, row_reverse, column_reverse };
enum class FlexWrap : std::uint8_t { no_wrap, wrap, wrap_reverse };
/// Alignment of items on the cross axis (align-items, align-self; `auto_` only for align-self).
enum class AlignItems : std::uint8_t { auto_, start, end, center, stretch };
/// Alignment of lines (align-content).
enum class AlignContent : std::uint8_t { start, end, center, stretch, space_between, space_around };
enum class Justify : std::uint8_t { start, end, center, space_between, space_around, space_evenly };
enum class Position : std::uint8_t { relative, absolute };
enum class Overflow : std::uint8_t { visible, hidden };

/// The pointer's shape over an element.
enum class CursorStyle : std::uint8_t {
  arrow,
  pointing_hand,
  ibeam,
  resize_left_right,
  resize_up_down,
  resize_left,
  resize_right,
  resize_up,
  resize_down,
  crosshair,
  not_allowed,
  grab,
};

enum class FontWeight : std::uint16_t {
  thin = 100,
  light = 300,
  normal = 400,
  medium = 500,
  semibold = 600,
  bold = 700,
  black = 900
};
enum class FontStyle : std::uint8_t { normal, italic, oblique };

/// A font: family (with fallbacks tried in order), weight and style.
struct Font {
  std::string family = "DejaVu Sans";
  std::vector<std::string> fallbacks;
  FontWeight weight = FontWeight::normal;
  FontStyle style = FontStyle::normal;
  friend bool operator==(const Font&, const Font&) = default;
};

/// A line under or through text; `wavy` draws a squiggle (spelling, diagnostics).
struct TextDecoration {
  Color color;
  float thickness = 1;
  bool wavy = false;
  friend bool operator==(const TextDecoration&, const TextDecoration&) = default;
};

enum class TextAlign : std::uint8_t { left, center, right };
enum class WhiteSpace : std::uint8_t { normal, nowrap };

/// What text inherits from its ancestors unless it sets its own.
struct TextStyle {
  std::optional<Font> font;
  std::optional<Length> font_size;    // default 1 rem
  std::optional<Length> line_height;  // default 1.3 times the font size
  std::optional<Color> color;         // default black
  std::optional<TextAlign> align;
  std::optional<WhiteSpace> white_space;
  std::optional<bool> ellipsis;  // one line, cut with "…" when it does not fit
  std::optional<TextDecoration> underline;
  std::optional<TextDecoration> strikethrough;
  friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

/// Every style an element may set. Lengths stay unresolved until layout (rems need the window).
struct Style {
  // --- box and flex layout ---
  DisplayMode display = DisplayMode::flex;
  FlexDirection direction = FlexDirection::row;
  FlexWrap wrap = FlexWrap::no_wrap;
  AlignItems align_items = AlignItems::stretch;
  AlignItems align_self = AlignItems::auto_;
  AlignContent align_content = AlignContent::start;
  Justify justify = Justify::start;
  float grow = 0;
  float shrink = 1;
  Length basis;
  Length width, height;
  Length min_width, min_height;  // auto: no minimum (as min-width 0)
  Length max_width, max_height;  // auto: no maximum
  Edges<Length> margin{px(0), px(0), px(0), px(0)};
  Edges<Length> padding{px(0), px(0), px(0), px(0)};
  Edges<float> border;  // widths in pixels
  Length column_gap = px(0), row_gap = px(0);
  Position position = Position::relative;
  Edges<Length> inset;  // for absolute placement: auto sides are free
  Overflow overflow_x = Overflow::visible, overflow_y = Overflow::visible;
  // --- paint ---
  Fill background;
  Color border_color;
  Corners radii;
  std::vector<BoxShadow> shadows;
  float opacity = 1;
  std::optional<CursorStyle> cursor;
  TextStyle text;
  friend bool operator==(const Style&, const Style&) = default;
};

}  // namespace olva::ui
