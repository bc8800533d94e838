#pragma once
// Rasterises a display list into pixels with Cairo: what a headless window's frame looks like,
// for snapshots and pixel tests (and, later, what a window uploads to the screen).
#include "ui/image.h"
#include "ui/scene.h"

namespace olva::ui {

/// The scene drawn on a `size` surface (logical pixels times `scale`), over `clear`.
Image rasterize(const Scene& scene, Size size, float scale = 1, Color clear = kTransparent);
/// A straight-alpha colour of a premultiplied ARGB32 pixel.
Color unpremultiply(std::uint32_t argb);

}  // namespace olva::ui
