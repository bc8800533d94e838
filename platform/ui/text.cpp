/*
 * Shapes text with a fixed advance per character, and caches the shapes of any text system by the
 * content of their spec. A FixedShaped copies its spec and lays out its lines once, in the
 * constructor; hit testing, caret positions and drawing then only read those lines. Indices are
 * byte offsets into the UTF-8 text throughout. The cache keeps shapes for two frames and relies on
 * end_frame being called to let old ones go.
 */
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "ui/text.h"

namespace olva::ui {

std::vector<std::size_t> ShapedText::wrap_offsets() const {
  std::vector<std::size_t> out;
  // The first line's start is left out, being no break. Lines begun by a newline are included
  // along with wrapped ones: "a\nb" gives 2.
  for (std::size_t i = 1; i < lines_.size(); ++i) out.push_back(lines_[i].start);
  return out;
}

namespace {

std::size_t utf8_next(const std::string& s, std::size_t i) {
  if (i >= s.size()) return s.size();
  // Steps over the lead byte, then over continuation bytes (10xxxxxx), so a two-byte character at
  // 0 gives 2. It moves at least one byte unless already at the end, which the layout loop needs
  // to finish.
  ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

/// The run (or the defaults) that covers a byte.
struct RunLook {
  Color color;
  std::optional<Color> background;
  std::optional<TextDecoration> underline;
  std::optional<TextDecoration> strikethrough;
};
RunLook look_at(const TextSpec& spec, std::size_t index) {
  // Runs lie end to end from byte 0 and their lengths are in bytes. A byte past the last run keeps
  // these defaults.
  RunLook look{spec.color, std::nullopt, spec.underline, spec.strikethrough};
  std::size_t at = 0;
  for (const TextRun& r : spec.runs) {
    if (index >= at && index < at + r.length) {
      if (r.color) look.color = *r.color;
      // The fade applies after the colour is chosen, so it also dims text that uses the spec's
      // default colour.
      look.color = look.color.faded(r.fade);
      look.background = r.background;
      if (r.underline) look.underline = r.underline;
      if (r.strikethrough) look.strikethrough = r.strikethrough;
      break;
    }
    at += r.length;
  }
  return look;
}

/// Fixed advances: every character the same width, so tests can state positions exactly.
class FixedShaped final : public ShapedText {
 public:
  FixedShaped(const TextSpec& spec, float advance) {
    spec_ = spec;
    // The advance is given as a share of the font size: 0.5 at 16 pixels makes each character 8
    // wide. Without a line height of its own, that text gets lines of 20.
    advance_ = advance * spec.font_size;
    line_height_ = spec.line_height > 0 ? spec.line_height : std::round(spec.font_size * 1.25f);
    layout();
  }

  std::size_t index_for_position(Point p) const override {
    if (lines_.empty()) return 0;
    // A point above the first line counts as on it, and one below the last line as on the last.
    std::size_t li = 0;
    while (li + 1 < lines_.size() && p.y >= lines_[li + 1].y) ++li;
    const TextLine& line = lines_[li];
    // The nearer edge of a character wins: with 8-pixel characters, x 3 gives the first index and
    // x 5 the second. Beyond the last midpoint the answer is the line's end.
    for (const Glyph& g : line.glyphs)
      if (p.x < g.x + g.width / 2) return g.index;
    return line.end;
  }

  Point position_for_index(std::size_t index) const override {
    for (const TextLine& line : lines_) {
      for (const Glyph& g : line.glyphs)
        if (g.index == index) return {g.x, line.y};
      // A wrapped line ends where the next one starts, so that index is found as the next line's
      // first glyph. Only the last line's end needs this case.
      if (index == line.end && &line == &lines_.back()) return {line.width, line.y};
    }
    if (lines_.empty()) return {0, 0};
    return {lines_.back().width, lines_.back().y};
  }

  void draw(_cairo* cr, Point origin, float opacity) const override {
    // Each visible character is a block of its colour, a third narrower than its advance.
    for (const TextLine& line : lines_) {
      for (const Glyph& g : line.glyphs) {
        RunLook look = look_at(spec_, g.index);
        float top = origin.y + line.y;
        // Painted first, so that the character and its lines come out on top of it.
        if (look.background) {
          Color b = *look.background;
          cairo_set_source_rgba(cr, b.r, b.g, b.b, b.a * opacity);
          cairo_rectangle(cr, origin.x + g.x, top, g.width, line.height);
          cairo_fill(cr);
        }
        // A space draws no block but still gets its background, underline and strikethrough, which
        // therefore run unbroken between words.
        bool blank = g.index < spec_.text.size() && spec_.text[g.index] == ' ';
        if (!blank) {
          Color c = look.color;
          cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a * opacity);
          float h = spec_.font_size * 0.7f;
          cairo_rectangle(cr, origin.x + g.x + g.width / 6, top + line.baseline - h, g.width * 2 / 3, h);
          cairo_fill(cr);
        }
        if (look.underline) {
          Color c = look.underline->color;
          cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a * opacity);
          cairo_rectangle(cr, origin.x + g.x, top + line.baseline + 1, g.width, look.underline->thickness);
          cairo_fill(cr);
        }
        if (look.strikethrough) {
          Color c = look.strikethrough->color;
          cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a * opacity);
          cairo_rectangle(cr, origin.x + g.x, top + line.baseline - spec_.font_size * 0.35f, g.width,
                          look.strikethrough->thickness);
          cairo_fill(cr);
        }
      }
    }
  }

 private:
  // Each pass builds one line from byte i and leaves j at its end. Empty text still makes one line
  // without glyphs, and a trailing newline makes an empty last line, so there is a place for the
  // caret.
  void layout() {
    const std::string& t = spec_.text;
    std::optional<float> limit = spec_.wrap_width;
    std::size_t i = 0;
    float y = 0;
    while (true) {
      TextLine line;
      line.start = i;
      line.y = y;
      line.height = line_height_;
      line.baseline = std::round(line_height_ * 0.8f);
      std::size_t last_space = std::string::npos;
      float x = 0;
      std::size_t j = i;
      while (j < t.size() && t[j] != '\n') {
        // The 0.01 absorbs rounding in the summed advances. Requiring j > i puts at least one
        // character on each line, so a limit narrower than a character cannot stall the loop.
        if (limit && !spec_.ellipsis && x + advance_ > *limit + 0.01f && j > i) {
          // Break at this space, else after the last one on the line, else inside the word.
          if (t[j] == ' ') {
            // The space stays on this line even though it overflows, so the next line starts with
            // a word; the width below ignores it.
            line.glyphs.push_back({j, x, advance_});
            j = j + 1;
          } else if (last_space != std::string::npos) {
            // Takes back the part of the word already placed. With advance 10 and limit 35, "ab
            // cd" overflows at "c", breaks after the space at 2, and the next line starts at 3.
            j = last_space + 1;
            while (!line.glyphs.empty() && line.glyphs.back().index >= j) line.glyphs.pop_back();
          }
          break;
        }
        if (t[j] == ' ') last_space = j;
        line.glyphs.push_back({j, x, advance_});
        x += advance_;
        j = utf8_next(t, j);
      }
      if (limit && spec_.ellipsis && x > *limit + 0.01f) {
        // Keep what fits with the "…" after it.
        while (!line.glyphs.empty() && line.glyphs.back().x + line.glyphs.back().width + advance_ > *limit + 0.01f)
          line.glyphs.pop_back();
        ellipsized_ = true;
        // One advance for the last kept character and one for the "…". With advance 10 and limit
        // 35, "abcdef" keeps "ab", giving width 30 and end 2. If nothing fits, the "…" stands
        // alone and the line ends at its start.
        x = line.glyphs.empty() ? advance_ : line.glyphs.back().x + 2 * advance_;
        j = line.glyphs.empty() ? i : utf8_next(t, line.glyphs.back().index);
      }
      line.end = j;
      if (ellipsized_) {
        line.width = x;
      } else {
        // Spaces at the end of a line do not count towards its width.
        for (const Glyph& g : line.glyphs)
          if (t[g.index] != ' ') line.width = g.x + g.width;
      }
      lines_.push_back(line);
      y += line_height_;
      if (ellipsized_) break;
      if (j >= t.size()) break;
      // The newline belongs to neither line, while a wrapped line continues exactly at j.
      i = t[j] == '\n' ? j + 1 : j;
      // An ellipsis with a limit means a single line, so text after a newline is left out even
      // when the first line fits.
      if (spec_.ellipsis && limit) break;
    }
    float w = 0;
    for (const TextLine& l : lines_) w = std::max(w, l.width);
    size_ = {w, y};
  }

  float advance_;
  float line_height_;
};

class FixedSystem final : public TextSystem {
 public:
  explicit FixedSystem(float advance) : advance_(advance) {}
  std::shared_ptr<const ShapedText> shape(const TextSpec& spec) override {
    return std::make_shared<FixedShaped>(spec, advance_);
  }

 private:
  float advance_;
};

/// The bytes of a spec that decide its shape (images of inline objects only by their size).
std::string cache_key(const TextSpec& s) {
  // Two specs with equal keys share one shape, so a new spec field that affects shaping or drawing
  // must be added here. Colours count because a shape draws itself with them.
  std::string k;
  auto put = [&](const void* p, std::size_t n) { k.append(static_cast<const char*>(p), n); };
  auto put_f = [&](float f) { put(&f, sizeof f); };
  auto put_s = [&](const std::string& str) {
    // The length goes first so that neighbouring strings cannot run together: "ab", "c" and "a",
    // "bc" give different keys.
    std::size_t n = str.size();
    put(&n, sizeof n);
    k += str;
  };
  auto put_font = [&](const Font& f) {
    put_s(f.family);
    for (const auto& fb : f.fallbacks) put_s(fb);
    put(&f.weight, sizeof f.weight);
    put(&f.style, sizeof f.style);
  };
  auto put_color = [&](const Color& c) { put_f(c.r), put_f(c.g), put_f(c.b), put_f(c.a); };
  auto put_deco = [&](const std::optional<TextDecoration>& d) {
    k += d ? '1' : '0';
    if (d) put_color(d->color), put_f(d->thickness), k += d->wavy ? 'w' : 's';
  };
  put_s(s.text);
  put_font(s.font);
  put_f(s.font_size), put_f(s.line_height), put_color(s.color);
  put_deco(s.underline), put_deco(s.strikethrough);
  // No wrapping is written as -1, which keeps it apart from a width of 0.
  put_f(s.wrap_width.value_or(-1));
  k += s.ellipsis ? 'e' : '-';
  put(&s.align, sizeof s.align);
  for (const TextRun& r : s.runs) {
    put(&r.length, sizeof r.length);
    k += r.font ? 'f' : '-';
    if (r.font) put_font(*r.font);
    k += r.color ? 'c' : '-';
    if (r.color) put_color(*r.color);
    k += r.background ? 'b' : '-';
    if (r.background) put_color(*r.background);
    put_deco(r.underline), put_deco(r.strikethrough), put_f(r.fade);
  }
  for (const InlineObject& o : s.objects) put(&o.index, sizeof o.index), put_f(o.size.width), put_f(o.size.height);
  return k;
}

// Keeps two generations: shapes used in this frame and those of the frame before. A hit in the
// older one moves into the current one, so text drawn every frame is shaped once. A shape unused
// for a whole frame is dropped at that frame's end, though callers still holding it keep it alive.
class CachedSystem final : public TextSystem {
 public:
  explicit CachedSystem(std::shared_ptr<TextSystem> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<const ShapedText> shape(const TextSpec& spec) override {
    std::string key = cache_key(spec);
    if (auto it = current_.find(key); it != current_.end()) return it->second;
    if (auto it = previous_.find(key); it != previous_.end()) {
      auto shaped = it->second;
      current_.emplace(std::move(key), shaped);
      return shaped;
    }
    auto shaped = inner_->shape(spec);
    current_.emplace(std::move(key), shaped);
    return shaped;
  }
  void end_frame() override {
    previous_ = std::move(current_);
    // A moved-from map is valid but has unspecified contents, so it is emptied explicitly before
    // the next frame fills it.
    current_.clear();
  }

 private:
  std::shared_ptr<TextSystem> inner_;
  std::unordered_map<std::string, std::shared_ptr<const ShapedText>> current_, previous_;
};

}  // namespace

std::shared_ptr<TextSystem> cached_text_system(std::shared_ptr<TextSystem> inner) {
  return std::make_shared<CachedSystem>(std::move(inner));
}

std::shared_ptr<TextSystem> fixed_text_system(float advance) { return std::make_shared<FixedSystem>(advance); }

}  // namespace olva::ui
