#pragma once
// Text: runs of styles over a UTF-8 string, shaped into lines by a text system. The Pango system
// (text_pango.cpp) shapes with HarfBuzz on fonts fontconfig finds; the fixed-advance system gives
// every character the same width, for tests of geometry that should not depend on fonts.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/geometry.h"
#include "ui/style.h"

struct _cairo;

namespace olva::ui {

struct Image;

/// A stretch of `length` bytes of the text with its own look; unset fields take the text's.
struct TextRun {
  std::size_t length = 0;
  std::optional<Font> font;
  std::optional<Color> color;
  std::optional<Color> background;
  std::optional<TextDecoration> underline;
  std::optional<TextDecoration> strikethrough;
  float fade = 1;  // multiplies the run's alpha (ghost text, dimmed parts)
  friend bool operator==(const TextRun&, const TextRun&) = default;
};

/// An image standing in the text at a byte offset (which holds U+FFFC).
struct InlineObject {
  std::size_t index = 0;
  Size size;
  std::shared_ptr<const Image> image;
};

/// What to shape.
struct TextSpec {
  std::string text;
  std::vector<TextRun> runs;  // cover the text in order; bytes after the last run take the defaults
  Font font;
  float font_size = 16;
  float line_height = 0;  // 0: the font's own
  Color color = kBlack;
  std::optional<TextDecoration> underline;
  std::optional<TextDecoration> strikethrough;
  std::optional<float> wrap_width;  // none: one line per paragraph
  bool ellipsis = false;            // with a wrap width: one line, cut with "…"
  TextAlign align = TextAlign::left;
  std::vector<InlineObject> objects;
};

/// Where one character (grapheme cluster) of a line lies.
struct Glyph {
  std::size_t index = 0;  // byte offset of the cluster
  float x = 0;
  float width = 0;
};

/// One line of shaped text.
struct TextLine {
  std::size_t start = 0;  // byte range of the text it shows
  std::size_t end = 0;
  float y = 0;  // top, from the text's top
  float height = 0;
  float baseline = 0;  // from the line's top
  float width = 0;
  std::vector<Glyph> glyphs;
};

/// Text laid out in lines; immutable, shared by the frame and the display list.
class ShapedText {
 public:
  virtual ~ShapedText() = default;
  const TextSpec& spec() const { return spec_; }
  Size size() const { return size_; }
  const std::vector<TextLine>& lines() const { return lines_; }
  /// The line breaks fell at these byte offsets (each line's start but the first).
  std::vector<std::size_t> wrap_offsets() const;
  bool ellipsized() const { return ellipsized_; }
  /// The byte offset nearest to a point (relative to the text's top left).
  virtual std::size_t index_for_position(Point p) const = 0;
  /// The top-left of the character at a byte offset (the end of the text past its last one).
  virtual Point position_for_index(std::size_t index) const = 0;
  /// Draws the text with its top-left at `origin` (on a Cairo context).
  virtual void draw(_cairo* cr, Point origin, float opacity) const = 0;

 protected:
  TextSpec spec_;
  Size size_;
  std::vector<TextLine> lines_;
  bool ellipsized_ = false;
};

class TextSystem {
 public:
  virtual ~TextSystem() = default;
  virtual std::shared_ptr<const ShapedText> shape(const TextSpec& spec) = 0;
  /// A frame has been drawn: a caching system lets go of what the frame before did not reuse.
  virtual void end_frame() {}
};

/// Shapes through `inner`, reusing what the last two frames shaped with the same spec.
std::shared_ptr<TextSystem> cached_text_system(std::shared_ptr<TextSystem> inner);

/// Pango with the fonts fontconfig knows; with `font_folders`, only the fonts in those folders (the
/// tests' fixed set). Cached across frames.
std::shared_ptr<TextSystem> pango_text_system(std::vector<std::string> font_folders = {});
/// Every character `advance` times the font size wide; lines break at spaces (or anywhere in a word
/// longer than the line).
std::shared_ptr<TextSystem> fixed_text_system(float advance = 0.5f);
/// The folder of the DejaVu fonts the tests measure with.
inline constexpr const char* kDejaVuFolder = "/usr/share/fonts/truetype/dejavu";

}  // namespace olva::ui
