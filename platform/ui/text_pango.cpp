// The Pango text system. Pango, HarfBuzz and fontconfig stay inside this file.
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cmath>

#include "ui/text.h"

namespace olva::ui {

namespace {

// Pango works in whole units, 1024 to the pixel. The factor is a float so that both conversions
// keep fractions: 12.5 px becomes 12800 units, and 12800 units come back as 12.5.
constexpr float kScale = PANGO_SCALE;
int to_pango(float px) { return static_cast<int>(std::lround(px * kScale)); }
float from_pango(int units) { return static_cast<float>(units) / kScale; }
// The clamp keeps an out-of-range component from wrapping in 16 bits. Adding 0.5 before the
// truncating cast rounds to the nearest value: 0.5 gives 32768 and 1 gives 65535.
guint16 channel(float v) { return static_cast<guint16>(std::clamp(v, 0.f, 1.f) * 65535.f + 0.5f); }

// Pango reads a comma-separated list as an order of preference: family A with fallbacks B and C
// becomes "A,B,C", and B is tried where A lacks a glyph.
std::string families(const Font& f) {
  std::string out = f.family;
  for (const std::string& fb : f.fallbacks) out += "," + fb;
  return out;
}

PangoStyle pango_style(FontStyle s) {
  switch (s) {
    case FontStyle::italic: return PANGO_STYLE_ITALIC;
    case FontStyle::oblique: return PANGO_STYLE_OBLIQUE;
    case FontStyle::normal: break;
  }
  return PANGO_STYLE_NORMAL;
}

// The list takes ownership of the attribute, so callers create it and never free it. Offsets are
// bytes, with the end left out. Where attributes of one kind overlap, the one later in the list
// wins, so build() adds the whole text's look first and the runs after it.
void add(PangoAttrList* list, PangoAttribute* a, std::size_t start, std::size_t end) {
  a->start_index = static_cast<guint>(start);
  a->end_index = static_cast<guint>(end);
  pango_attr_list_insert(list, a);
}

// Pango holds alpha in an attribute of its own, so a colour takes two over the same range.
void add_color(PangoAttrList* list, Color c, std::size_t start, std::size_t end) {
  add(list, pango_attr_foreground_new(channel(c.r), channel(c.g), channel(c.b)), start, end);
  add(list, pango_attr_foreground_alpha_new(channel(c.a)), start, end);
}

// An unset decoration inserts nothing, which is how a run without its own underline or
// strikethrough keeps the one set for the whole text.
void add_decorations(PangoAttrList* list, const std::optional<TextDecoration>& underline,
                     const std::optional<TextDecoration>& strike, std::size_t start, std::size_t end) {
  if (underline) {
    add(list, pango_attr_underline_new(underline->wavy ? PANGO_UNDERLINE_ERROR : PANGO_UNDERLINE_SINGLE), start, end);
    Color c = underline->color;
    add(list, pango_attr_underline_color_new(channel(c.r), channel(c.g), channel(c.b)), start, end);
  }
  if (strike) {
    add(list, pango_attr_strikethrough_new(TRUE), start, end);
    Color c = strike->color;
    add(list, pango_attr_strikethrough_color_new(channel(c.r), channel(c.g), channel(c.b)), start, end);
  }
}

// Owns one PangoLayout for its whole life. build() copies the line and glyph geometry out once,
// while hit testing, character positions and drawing go back to the layout. Copying is off because
// the destructor gives up the single reference.
class PangoShaped final : public ShapedText {
 public:
  PangoShaped(const TextSpec& spec, PangoContext* context) {
    spec_ = spec;
    layout_ = pango_layout_new(context);
    build();
  }
  ~PangoShaped() override { g_object_unref(layout_); }
  PangoShaped(const PangoShaped&) = delete;
  PangoShaped& operator=(const PangoShaped&) = delete;

  std::size_t index_for_position(Point p) const override {
    int index = 0, trailing = 0;
    // Pango gives the start of the character hit and, for a point in its far half, the number of
    // code points to step over to reach its end. With a two-byte "é" at offset 4, the near half
    // gives 4 and the far half gives 4 with trailing 1, so the result is 6.
    pango_layout_xy_to_index(layout_, to_pango(p.x), to_pango(p.y), &index, &trailing);
    std::size_t i = static_cast<std::size_t>(index);
    const char* text = pango_layout_get_text(layout_);
    for (; trailing > 0 && i < spec_.text.size(); --trailing)
      i = static_cast<std::size_t>(g_utf8_next_char(text + i) - text);
    return std::min(i, spec_.text.size());
  }

  Point position_for_index(std::size_t index) const override {
    PangoRectangle r;
    pango_layout_index_to_pos(layout_, static_cast<int>(std::min(index, spec_.text.size())), &r);
    return {from_pango(r.x), from_pango(r.y)};
  }

  void draw(_cairo* cr, Point origin, float opacity) const override {
    cairo_save(cr);
    // Below full opacity the text goes into a group that is painted once with the alpha. Applying
    // the alpha to each part instead would let a background show through the glyphs on it.
    if (opacity < 1) cairo_push_group(cr);
    cairo_move_to(cr, origin.x, origin.y);
    // Colour attributes in the layout override this source; setting it keeps the result
    // independent of whatever source the context came with.
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    pango_cairo_show_layout(cr, layout_);
    if (opacity < 1) {
      cairo_pop_group_to_source(cr);
      cairo_paint_with_alpha(cr, opacity);
    }
    cairo_restore(cr);
  }

 private:
  // Sets text, font, attributes, width and alignment, then reads the geometry back. The order
  // matters: a setting changed after the reading would leave size_ and lines_ describing a layout
  // that draw() no longer shows.
  void build() {
    const TextSpec& s = spec_;
    pango_layout_set_text(layout_, s.text.data(), static_cast<int>(s.text.size()));
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, families(s.font).c_str());
    pango_font_description_set_weight(desc, static_cast<PangoWeight>(s.font.weight));
    pango_font_description_set_style(desc, pango_style(s.font.style));
    // An absolute size is in pixels; a plain size would be in points and scale with the font map's
    // resolution.
    pango_font_description_set_absolute_size(desc, s.font_size * kScale);
    pango_layout_set_font_description(layout_, desc);
    pango_font_description_free(desc);

    PangoAttrList* attrs = pango_attr_list_new();
    const std::size_t all = s.text.size();
    add_color(attrs, s.color, 0, all);
    add_decorations(attrs, s.underline, s.strikethrough, 0, all);
    // Words broken across lines get no hyphen: break offsets stay where the text has room.
    add(attrs, pango_attr_insert_hyphens_new(FALSE), 0, all);
    if (s.line_height > 0) add(attrs, pango_attr_line_height_new_absolute(to_pango(s.line_height)), 0, all);
    // Runs hold lengths only, so their starts add up here. In a text of 10 bytes, runs of 4 and 8
    // cover 0 to 4 and 4 to 10; a further run would be empty.
    std::size_t at = 0;
    for (const TextRun& r : s.runs) {
      std::size_t end = std::min(all, at + r.length);
      if (r.font) {
        add(attrs, pango_attr_family_new(families(*r.font).c_str()), at, end);
        add(attrs, pango_attr_weight_new(static_cast<PangoWeight>(r.font->weight)), at, end);
        add(attrs, pango_attr_style_new(pango_style(r.font->style)), at, end);
      }
      // A run without a colour still gets the text's colour set again, since its fade has no other
      // way to take effect.
      Color c = (r.color ? *r.color : s.color).faded(r.fade);
      add_color(attrs, c, at, end);
      if (r.background) {
        Color b = *r.background;
        add(attrs, pango_attr_background_new(channel(b.r), channel(b.g), channel(b.b)), at, end);
        add(attrs, pango_attr_background_alpha_new(channel(b.a)), at, end);
      }
      add_decorations(attrs, r.underline, r.strikethrough, at, end);
      at = end;
    }
    for (const InlineObject& o : s.objects) {
      // The object's box stands on the baseline.
      PangoRectangle box{0, -to_pango(o.size.height), to_pango(o.size.width), to_pango(o.size.height)};
      std::size_t end = std::min(all, o.index + 3);  // U+FFFC is three bytes
      // One rectangle serves as both ink and logical extents, so the placeholder advances by the
      // object's width and a tall object raises its line. Only the space is reserved; draw()
      // paints no image.
      add(attrs, pango_attr_shape_new(&box, &box), o.index, end);
    }
    // The layout takes its own reference to the list, so ours can go at once.
    pango_layout_set_attributes(layout_, attrs);
    pango_attr_list_unref(attrs);

    if (s.wrap_width) {
      // Pango takes -1 as no width limit, so a negative wrap width is raised to 0 and remains a
      // limit.
      pango_layout_set_width(layout_, to_pango(std::max(0.f, *s.wrap_width)));
      // Breaks between words, and inside a word only when it does not fit on a line by itself.
      pango_layout_set_wrap(layout_, PANGO_WRAP_WORD_CHAR);
      if (s.ellipsis) {
        pango_layout_set_ellipsize(layout_, PANGO_ELLIPSIZE_END);
        // A negative height is a count of lines per paragraph, a positive one a limit in Pango
        // units.
        pango_layout_set_height(layout_, -1);  // one line
      }
    }
    // Lines are aligned within the wrap width or, without one, within the widest line.
    switch (s.align) {
      case TextAlign::left: pango_layout_set_alignment(layout_, PANGO_ALIGN_LEFT); break;
      case TextAlign::center: pango_layout_set_alignment(layout_, PANGO_ALIGN_CENTER); break;
      case TextAlign::right: pango_layout_set_alignment(layout_, PANGO_ALIGN_RIGHT); break;
    }

    PangoRectangle logical;
    pango_layout_get_extents(layout_, nullptr, &logical);
    ellipsized_ = pango_layout_is_ellipsized(layout_);

    // First pass, one entry per line. The end leaves out a paragraph's newline: "ab\ncd" gives 0
    // to 2 and 3 to 5, whereas a line broken by wrapping ends where the next one starts.
    PangoLayoutIter* it = pango_layout_get_iter(layout_);
    do {
      PangoLayoutLine* line = pango_layout_iter_get_line_readonly(it);
      PangoRectangle ext;
      pango_layout_iter_get_line_extents(it, nullptr, &ext);
      TextLine tl;
      tl.start = static_cast<std::size_t>(line->start_index);
      tl.end = tl.start + static_cast<std::size_t>(line->length);
      tl.y = from_pango(ext.y);
      tl.height = from_pango(ext.height);
      // Pango counts the baseline from the layout's top: a line at 20 with its baseline at 35 gets
      // 15.
      tl.baseline = from_pango(pango_layout_iter_get_baseline(it) - ext.y);
      tl.width = from_pango(ext.width);
      lines_.push_back(tl);
    } while (pango_layout_iter_next_line(it));
    pango_layout_iter_free(it);

    // Second pass, by cluster. The iterator gives no line number, so a change of line pointer
    // moves line_no on, in step with the lines gathered above. Clusters come in visual order, so
    // byte offsets can fall along a line of right-to-left text.
    it = pango_layout_get_iter(layout_);
    std::size_t line_no = 0;
    PangoLayoutLine* current = pango_layout_iter_get_line_readonly(it);
    do {
      PangoLayoutLine* line = pango_layout_iter_get_line_readonly(it);
      if (line != current) {
        current = line;
        ++line_no;
      }
      PangoRectangle r;
      pango_layout_iter_get_cluster_extents(it, nullptr, &r);
      // At the end of the text the iterator can stop on an empty extent that stands for no
      // character. In a do-while loop, continue still evaluates the condition, so the iterator
      // moves on.
      if (r.width == 0 && pango_layout_iter_get_index(it) >= static_cast<int>(all)) continue;
      if (line_no < lines_.size())
        lines_[line_no].glyphs.push_back(
            {static_cast<std::size_t>(pango_layout_iter_get_index(it)), from_pango(r.x), from_pango(r.width)});
    } while (pango_layout_iter_next_cluster(it));
    pango_layout_iter_free(it);

    // An empty layout still has a line of the font's height.
    size_ = {from_pango(logical.width), from_pango(logical.height)};
  }

  PangoLayout* layout_;
};

// One font map and one context serve all the texts shaped here. A layout holds its own reference
// to the context, so a shaped text may outlive the system.
class PangoSystem final : public TextSystem {
 public:
  explicit PangoSystem(const std::vector<std::string>& folders) {
    map_ = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (!folders.empty() && PANGO_IS_FC_FONT_MAP(map_)) {
      // Only the given fonts: the same glyphs and widths on every machine.
      FcConfig* config = FcConfigCreate();
      // A newly created config knows no folders, so the system's fonts stay out unless they are
      // listed.
      std::string xml = "<?xml version=\"1.0\"?><fontconfig><cachedir prefix=\"xdg\">fontconfig</cachedir>";
      for (const std::string& f : folders) xml += "<dir>" + f + "</dir>";
      xml += "</fontconfig>";
      FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(xml.c_str()), FcFalse);
      FcConfigBuildFonts(config);
      // The map takes its own reference to the config, so ours is dropped next. This comes before
      // any context or layout exists, so no text is shaped with other fonts.
      pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map_), config);
      FcConfigDestroy(config);
    }
    context_ = pango_font_map_create_context(map_);
    // Unhinted metrics: positions scale with the size and match between runs and machines.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(context_, options);
    cairo_font_options_destroy(options);
    // Pango otherwise rounds glyph positions to whole pixels, which would undo the unhinted
    // metrics: an advance of 7.4 px would become 7.
    pango_context_set_round_glyph_positions(context_, FALSE);
  }
  ~PangoSystem() override {
    g_object_unref(context_);
    g_object_unref(map_);
  }
  PangoSystem(const PangoSystem&) = delete;
  PangoSystem& operator=(const PangoSystem&) = delete;

  // Lays the text out afresh on each call; reuse comes from the cache that pango_text_system()
  // puts around this.
  std::shared_ptr<const ShapedText> shape(const TextSpec& spec) override {
    return std::make_shared<PangoShaped>(spec, context_);
  }

 private:
  PangoFontMap* map_;
  PangoContext* context_;
};

}  // namespace

std::shared_ptr<TextSystem> pango_text_system(std::vector<std::string> font_folders) {
  return cached_text_system(std::make_shared<PangoSystem>(font_folders));
}

}  // namespace olva::ui
