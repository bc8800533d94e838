// The Cairo rasteriser of the display list. Shadows are blurred here: the box's shape in an alpha
// mask, three box-blur passes each way (close to a Gaussian), then painted in the shadow's colour.
#include "ui/raster.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace olva::ui {

namespace {

void set_color(cairo_t* cr, Color c, float opacity) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a * opacity); }

/// A rounded rectangle path with per-corner radii (clamped to half the sides).
void rounded_rect(cairo_t* cr, Bounds b, Corners r) {
  float x = b.origin.x, y = b.origin.y, w = b.size.width, h = b.size.height;
  // The limit stops opposite corners from overlapping: a 40x20 box asked for radius 50 gets 10, a
  // pill.
  float lim = std::min(w, h) / 2;
  float tl = std::min(r.top_left, lim), tr = std::min(r.top_right, lim);
  float br = std::min(r.bottom_right, lim), bl = std::min(r.bottom_left, lim);
  constexpr double pi = std::numbers::pi;
  // Starting a sub-path drops the current point, so no line joins this outline to one already in
  // the path. draw_quad relies on that when it puts two boxes in one path.
  cairo_new_sub_path(cr);
  // cairo_arc first draws a line from the current point to the start of the arc, which is where
  // the straight sides come from. The corners must therefore follow each other clockwise, from the
  // top right.
  cairo_arc(cr, x + w - tr, y + tr, tr, -pi / 2, 0);
  cairo_arc(cr, x + w - br, y + h - br, br, 0, pi / 2);
  cairo_arc(cr, x + bl, y + h - bl, bl, pi / 2, pi);
  cairo_arc(cr, x + tl, y + tl, tl, pi, 3 * pi / 2);
  cairo_close_path(cr);
}

/// The fill as a Cairo source over `b`; gradients run at their angle across the box.
void set_fill(cairo_t* cr, const Fill& f, Bounds b, float opacity) {
  if (!f.is_gradient()) {
    set_color(cr, f.color, opacity);
    return;
  }
  // CSS angles: 0 points up, 90 right; the line spans the box's extent along that direction.
  double a = (f.angle - 90) * std::numbers::pi / 180;
  // For angle 90 this gives (1, 0), so a 200x100 box has half = 100 and the line runs from its
  // left edge to its right. Angle 0 gives (0, -1): the line starts at the bottom and ends at the
  // top.
  double dx = std::cos(a), dy = std::sin(a);
  double half = (std::fabs(b.size.width * dx) + std::fabs(b.size.height * dy)) / 2;
  Point c = b.center();
  cairo_pattern_t* p = cairo_pattern_create_linear(c.x - dx * half, c.y - dy * half, c.x + dx * half, c.y + dy * half);
  for (const ColorStop& s : f.gradient) cairo_pattern_add_color_stop_rgba(p, s.at, s.color.r, s.color.g, s.color.b, s.color.a * opacity);
  cairo_set_source(cr, p);
  // The context holds its own reference to the pattern, so only ours is dropped here.
  cairo_pattern_destroy(p);
}

// One blur pass along rows or columns, using a running sum so that the cost per pixel does not
// grow with the radius. Pixels outside the mask count as zero while the divisor stays the full
// window, so shapes fade at the border. With radius 1, the row 0 0 255 0 0 becomes 0 85 85 85 0.
// Results go to a second buffer because the sum still has to subtract source values already
// passed.
void box_blur(std::vector<std::uint8_t>& a, int w, int h, int stride, int radius, bool horizontal) {
  std::vector<std::uint8_t> out(a.size());
  int n = horizontal ? w : h, lines = horizontal ? h : w;
  for (int l = 0; l < lines; ++l) {
    auto at = [&](int i) -> std::uint8_t& {
      i = std::clamp(i, 0, n - 1);
      return horizontal ? a[static_cast<std::size_t>(l) * stride + i] : a[static_cast<std::size_t>(i) * stride + l];
    };
    int sum = 0;
    // Fills the window for pixel 0. The range is tested here because `at` clamps, and would repeat
    // the edge pixel instead of counting zero.
    for (int i = -radius; i <= radius; ++i) sum += (i < 0 || i >= n) ? 0 : at(i);
    for (int i = 0; i < n; ++i) {
      std::uint8_t v = static_cast<std::uint8_t>(sum / (2 * radius + 1));
      (horizontal ? out[static_cast<std::size_t>(l) * stride + i] : out[static_cast<std::size_t>(i) * stride + l]) = v;
      // The window of pixel i + 1 loses i - radius and gains i + radius + 1.
      int drop = i - radius, add = i + radius + 1;
      sum -= (drop < 0 || drop >= n) ? 0 : at(drop);
      sum += (add < 0 || add >= n) ? 0 : at(add);
    }
  }
  a.swap(out);
}

void draw_shadow(cairo_t* cr, const Shadow& s, float opacity, float scale) {
  // Without blur the shadow is a hard-edged shape, filled directly with no mask.
  if (s.blur <= 0) {
    rounded_rect(cr, s.bounds, s.radii);
    set_color(cr, s.color, opacity);
    cairo_fill(cr);
    return;
  }
  // The mask covers the box and the blur's reach, in device pixels.
  float reach = s.blur;
  Bounds area{{s.bounds.origin.x - reach, s.bounds.origin.y - reach},
              {s.bounds.size.width + 2 * reach, s.bounds.size.height + 2 * reach}};
  // Rounding up keeps partly covered pixels, and the minimum of 1 keeps the surface from being
  // empty.
  int w = std::max(1, static_cast<int>(std::ceil(area.size.width * scale)));
  int h = std::max(1, static_cast<int>(std::ceil(area.size.height * scale)));
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
  cairo_t* m = cairo_create(mask);
  // With this transform the box can be drawn at its own logical coordinates, while the top left of
  // `area` lands on mask pixel (0, 0).
  cairo_scale(m, scale, scale);
  cairo_translate(m, -area.origin.x, -area.origin.y);
  rounded_rect(m, s.bounds, s.radii);
  cairo_set_source_rgba(m, 0, 0, 0, 1);
  cairo_fill(m);
  cairo_destroy(m);
  // Cairo requires a flush before its pixels are touched directly, and the mark_dirty below after
  // they are changed.
  cairo_surface_flush(mask);
  int stride = cairo_image_surface_get_stride(mask);
  std::uint8_t* data = cairo_image_surface_get_data(mask);
  // The blur works on a copy because box_blur swaps its buffers, which memory owned by Cairo
  // cannot take part in. The copy includes the stride's padding, so it goes back in one piece.
  std::vector<std::uint8_t> a(data, data + static_cast<std::size_t>(stride) * h);
  // Three box passes of a third of the blur radius approximate a Gaussian of that reach.
  int r = std::max(1, static_cast<int>(std::lround(s.blur * scale / 3)));
  // A blur of 12 at scale 2 gives r = 8. Three passes then spread the shape by 24 device pixels,
  // or 12 logical ones, which is the margin left around the box.
  for (int pass = 0; pass < 3; ++pass) {
    box_blur(a, w, h, stride, r, true);
    box_blur(a, w, h, stride, r, false);
  }
  std::memcpy(data, a.data(), a.size());
  cairo_surface_mark_dirty(mask);
  cairo_save(cr);
  set_color(cr, s.color, opacity);
  // The mask is already in device pixels, so the context's scale is undone to map one mask pixel
  // to one device pixel. The move comes first because `area` is in logical units.
  cairo_translate(cr, area.origin.x, area.origin.y);
  cairo_scale(cr, 1 / scale, 1 / scale);
  cairo_mask_surface(cr, mask, 0, 0);
  cairo_restore(cr);
  cairo_surface_destroy(mask);
}

void draw_quad(cairo_t* cr, const Quad& q, float opacity) {
  Bounds b = q.bounds;
  // The background goes first, so the border is painted over it. Filling also empties the path
  // before the border's outlines are added.
  if (q.background.visible()) {
    rounded_rect(cr, b, q.radii);
    set_fill(cr, q.background, b, opacity);
    cairo_fill(cr);
  }
  const Edges<float>& e = q.border;
  if ((e.top > 0 || e.right > 0 || e.bottom > 0 || e.left > 0) && !q.border_color.transparent()) {
    // The border is the box less its inside, whose corners shrink by the widths beside them.
    rounded_rect(cr, b, q.radii);
    // With borders wider than the box the inside shrinks to nothing, and the border colour fills
    // the whole box. For the corners, radius 8 beside a left border of 2 and a top border of 4
    // leaves 4.
    Bounds in{{b.origin.x + e.left, b.origin.y + e.top},
              {std::max(0.f, b.size.width - e.left - e.right), std::max(0.f, b.size.height - e.top - e.bottom)}};
    Corners r{std::max(0.f, q.radii.top_left - std::max(e.left, e.top)),
              std::max(0.f, q.radii.top_right - std::max(e.right, e.top)),
              std::max(0.f, q.radii.bottom_right - std::max(e.right, e.bottom)),
              std::max(0.f, q.radii.bottom_left - std::max(e.left, e.bottom))};
    rounded_rect(cr, in, r);
    // Both outlines run clockwise, so the winding rule would fill the inside too. Even-odd leaves
    // it as a hole.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    set_color(cr, q.border_color, opacity);
    cairo_fill(cr);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  }
}

void draw_path(cairo_t* cr, const PathShape& p, float opacity) {
  cairo_new_path(cr);
  for (const PathStep& s : p.steps) {
    switch (s.kind) {
      case PathStep::Kind::move: cairo_move_to(cr, s.a.x, s.a.y); break;
      case PathStep::Kind::line: cairo_line_to(cr, s.a.x, s.a.y); break;
      case PathStep::Kind::curve: cairo_curve_to(cr, s.a.x, s.a.y, s.b.x, s.b.y, s.c.x, s.c.y); break;
      // An arc step keeps its radius in b.x, and `negative` picks the direction Cairo sweeps.
      case PathStep::Kind::arc:
        if (s.negative) cairo_arc_negative(cr, s.a.x, s.a.y, s.b.x, s.start_angle, s.end_angle);
        else cairo_arc(cr, s.a.x, s.a.y, s.b.x, s.start_angle, s.end_angle);
        break;
      case PathStep::Kind::close: cairo_close_path(cr); break;
    }
  }
  if (p.fill.visible()) {
    set_fill(cr, p.fill, p.bounds, opacity);
    // A fill normally consumes the path, so it is preserved when a stroke still has to follow it.
    if (!p.stroke.transparent()) cairo_fill_preserve(cr);
    else cairo_fill(cr);
  }
  if (!p.stroke.transparent()) {
    set_color(cr, p.stroke, opacity);
    cairo_set_line_width(cr, p.stroke_width);
    cairo_stroke(cr);
  }
  // A path neither filled nor stroked would still be here, and cairo_restore does not remove it.
  // It would then join the next primitive's clip rectangle.
  cairo_new_path(cr);
}

void draw_image(cairo_t* cr, const ImagePrimitive& im, float opacity) {
  // Besides a missing image, this keeps the scale below from dividing by zero.
  if (!im.image || im.image->width == 0 || im.image->height == 0) return;
  const Image& img = *im.image;
  int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, img.width);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(stride) * img.height);
  // Image rows are packed, while Cairo dictates its own stride, so they are copied one at a time.
  for (int y = 0; y < img.height; ++y)
    std::memcpy(data.data() + static_cast<std::size_t>(y) * stride, &img.pixels[static_cast<std::size_t>(y) * img.width],
                static_cast<std::size_t>(img.width) * 4);
  // The surface borrows `data` without copying it, so the vector must outlive each use of the
  // surface. It does, as the restore and destroy below come before it goes out of scope.
  cairo_surface_t* s = cairo_image_surface_create_for_data(data.data(), CAIRO_FORMAT_ARGB32, img.width, img.height, stride);
  cairo_save(cr);
  rounded_rect(cr, im.bounds, im.radii);
  cairo_clip(cr);
  cairo_translate(cr, im.bounds.origin.x, im.bounds.origin.y);
  // Each axis scales on its own, so the image stretches to fill the box: 200x100 pixels in a
  // 100x100 box scale by 0.5 and 1. The clip was set before this, in logical units.
  cairo_scale(cr, im.bounds.size.width / img.width, im.bounds.size.height / img.height);
  cairo_set_source_surface(cr, s, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);  // edges keep their colour when scaled
  cairo_paint_with_alpha(cr, opacity);
  cairo_restore(cr);
  cairo_surface_destroy(s);
}

void draw_svg(cairo_t* cr, const SvgPrimitive& sv, float opacity) {
  if (!sv.svg) return;
  const std::string& src = sv.svg->source();
  GError* error = nullptr;
  RsvgHandle* h = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(src.data()), src.size(), &error);
  if (!h) {
    if (error) g_error_free(error);
    return;
  }
  // currentColor is the colour the icon is drawn with.
  char css[96];
  auto c255 = [](float v) { return static_cast<int>(std::lround(std::clamp(v, 0.f, 1.f) * 255)); };
  // Only the red, green and blue parts go into the stylesheet. The colour's alpha is applied with
  // the opacity when painting below.
  std::snprintf(css, sizeof css, "svg { color: rgb(%d,%d,%d); }", c255(sv.color.r), c255(sv.color.g), c255(sv.color.b));
  rsvg_handle_set_stylesheet(h, reinterpret_cast<const guint8*>(css), std::strlen(css), nullptr);
  cairo_save(cr);
  Point c = sv.bounds.center();
  // Cairo applies the last transform to the drawing first. The icon is centred on the origin,
  // scaled, rotated, then moved to the centre of its box, so it turns and grows about that centre.
  cairo_translate(cr, c.x, c.y);
  cairo_rotate(cr, sv.rotation);
  cairo_scale(cr, sv.scale, sv.scale);
  cairo_translate(cr, -sv.bounds.size.width / 2, -sv.bounds.size.height / 2);
  RsvgRectangle viewport{0, 0, sv.bounds.size.width, sv.bounds.size.height};
  bool faded = opacity * sv.color.a < 1;
  // A faded icon is drawn whole into a group and blended once, so overlapping shapes inside it do
  // not show through each other.
  if (faded) cairo_push_group(cr);
  rsvg_handle_render_document(h, cr, &viewport, nullptr);
  if (faded) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, opacity * sv.color.a);
  }
  cairo_restore(cr);
  g_object_unref(h);
}

}  // namespace

// Dividing by alpha undoes the premultiplication: 0x80400000 has alpha 128/255 and red 64/255,
// which gives red 0.5. Zero alpha returns early to avoid the division, and a channel larger than
// its alpha is capped at 1.
Color unpremultiply(std::uint32_t argb) {
  float a = ((argb >> 24) & 0xff) / 255.0f;
  if (a == 0) return kTransparent;
  auto ch = [&](int shift) { return std::min(1.f, ((argb >> shift) & 0xff) / 255.0f / a); };
  return {ch(16), ch(8), ch(0), a};
}

Image rasterize(const Scene& scene, Size size, float scale, Color clear) {
  int w = std::max(1, static_cast<int>(std::ceil(size.width * scale)));
  int h = std::max(1, static_cast<int>(std::ceil(size.height * scale)));
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgba(cr, clear.r, clear.g, clear.b, clear.a);
  // SOURCE replaces the pixels with the clear colour, alpha included. OVER is set again so that
  // primitives blend.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_scale(cr, scale, scale);
  for (const Primitive* p : scene.ordered()) {
    // A primitive with an empty mask would be clipped away entirely, so it is skipped.
    if (p->mask.size.width <= 0 || p->mask.size.height <= 0) continue;
    // Saving and restoring around each primitive ends its clip before the next one is drawn.
    cairo_save(cr);
    cairo_rectangle(cr, p->mask.origin.x, p->mask.origin.y, p->mask.size.width, p->mask.size.height);
    cairo_clip(cr);
    // The scale is passed on only to draw_shadow, which sizes its own mask in device pixels. The
    // others rely on the scale already set on the context.
    std::visit(
        [&](const auto& item) {
          using T = std::decay_t<decltype(item)>;
          if constexpr (std::is_same_v<T, Quad>) draw_quad(cr, item, p->opacity);
          else if constexpr (std::is_same_v<T, Shadow>) draw_shadow(cr, item, p->opacity, scale);
          else if constexpr (std::is_same_v<T, PathShape>) draw_path(cr, item, p->opacity);
          else if constexpr (std::is_same_v<T, TextPrimitive>) {
            if (item.text) item.text->draw(cr, item.origin, p->opacity);
          } else if constexpr (std::is_same_v<T, ImagePrimitive>) draw_image(cr, item, p->opacity);
          else if constexpr (std::is_same_v<T, SvgPrimitive>) draw_svg(cr, item, p->opacity);
        },
        p->item);
    cairo_restore(cr);
  }
  cairo_destroy(cr);
  // Drawing must be finished before the pixels are read directly.
  cairo_surface_flush(surface);
  Image out;
  out.width = w;
  out.height = h;
  out.pixels.resize(static_cast<std::size_t>(w) * h);
  int stride = cairo_image_surface_get_stride(surface);
  const std::uint8_t* data = cairo_image_surface_get_data(surface);
  // The output rows are packed, so each is copied without whatever padding the stride adds. The
  // pixels stay premultiplied.
  for (int y = 0; y < h; ++y) std::memcpy(&out.pixels[static_cast<std::size_t>(y) * w], data + static_cast<std::size_t>(y) * stride, static_cast<std::size_t>(w) * 4);
  cairo_surface_destroy(surface);
  return out;
}

}  // namespace olva::ui
