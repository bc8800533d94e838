#pragma once
// Decoded images (PNG, JPEG, WebP) and SVG icons, as the display list holds them.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ui/style.h"

namespace olva::ui {

/// Pixels in Cairo's ARGB32 form: premultiplied, one 32-bit word each, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

/// Decodes PNG, JPEG or WebP bytes (told apart by their first bytes).
base::Result<std::shared_ptr<const Image>> decode_image(std::string_view bytes);
/// Reads and decodes an image file.
base::Result<std::shared_ptr<const Image>> load_image(const std::string& path);

/// An SVG document, drawn at any size; `currentColor` in it takes the colour it is drawn with.
class SvgAsset {
 public:
  static base::Result<std::shared_ptr<const SvgAsset>> parse(std::string source);
  const std::string& source() const { return source_; }
  /// The document's own size, when it gives one.
  Size intrinsic_size() const { return size_; }

 private:
  std::string source_;
  Size size_;
};

/// Writes a premultiplied ARGB32 image as a PNG file.
base::Result<void> write_png(const Image& image, const std::string& path);

}  // namespace olva::ui
