// Image decoding (libpng, libjpeg, libwebp), SVG documents (librsvg) and PNG output (Cairo).
#include "ui/image.h"

#include <cairo.h>
#include <jpeglib.h>
#include <librsvg/rsvg.h>
#include <png.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace olva::ui {

namespace {

base::Error bad_image(const std::string& why) { return base::Error(base::ErrorKind::parse, "image: " + why); }

// Scales each colour channel by alpha, rounding to nearest through the + 127: 200 at alpha 128 is
// (25600 + 127) / 255 = 100. Alpha 255 leaves a channel as it is and alpha 0 gives a word of zero.
// The word is built by shifts, so its value does not depend on byte order.
std::uint32_t premultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  auto mul = [a](std::uint8_t c) { return static_cast<std::uint32_t>((c * a + 127) / 255); };
  return (std::uint32_t{a} << 24) | (mul(r) << 16) | (mul(g) << 8) | mul(b);
}

// Copies out of `rgba`, which must hold 4 * width * height tightly packed bytes and stays the
// caller's to free.
std::shared_ptr<const Image> from_rgba(const std::uint8_t* rgba, int width, int height) {
  auto img = std::make_shared<Image>();
  img->width = width;
  img->height = height;
  img->pixels.resize(static_cast<std::size_t>(width) * height);
  for (std::size_t i = 0; i < img->pixels.size(); ++i)
    img->pixels[i] = premultiplied(rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2], rgba[4 * i + 3]);
  return img;
}

base::Result<std::shared_ptr<const Image>> decode_png(std::string_view bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::unexpected(bad_image(png.message));
  // Set after the begin call, which fills in the file's own format, and before PNG_IMAGE_SIZE,
  // which counts bytes from it. libpng then converts grey, palette or 16-bit files to 8-bit RGBA.
  png.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, rgba.data(), 0, nullptr)) {
    std::string why = png.message;
    png_image_free(&png);
    return std::unexpected(bad_image(why));
  }
  return from_rgba(rgba.data(), static_cast<int>(png.width), static_cast<int>(png.height));
}

// `mgr` has to stay the first member: libjpeg hands back a pointer to it, and error_exit casts
// that to the whole struct to reach `jump`.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

base::Result<std::shared_ptr<const Image>> decode_jpeg(std::string_view bytes) {
  jpeg_decompress_struct info{};
  JpegError err{};
  info.err = jpeg_std_error(&err.mgr);
  // libjpeg's default handler ends the process, and the library does not expect this one to
  // return, hence the jump back to setjmp.
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); };
  err.mgr.output_message = [](j_common_ptr) {};  // warnings go nowhere: a failure is returned
  std::vector<std::uint8_t> rgba;
  int width = 0, height = 0;
  // Armed before jpeg_create_decompress, since that call can already fail. `info` starts zeroed,
  // so destroying it is valid even when creation did not finish.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return std::unexpected(bad_image("not a readable JPEG"));
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  // Has to come between reading the header, which picks a default, and starting decompression. The
  // alpha bytes come out as 255.
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  width = static_cast<int>(info.output_width);
  height = static_cast<int>(info.output_height);
  rgba.resize(static_cast<std::size_t>(width) * height * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = rgba.data() + static_cast<std::size_t>(info.output_scanline) * width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return from_rgba(rgba.data(), width, height);
}

base::Result<std::shared_ptr<const Image>> decode_webp(std::string_view bytes) {
  int width = 0, height = 0;
  std::uint8_t* rgba = WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &width, &height);
  if (!rgba) return std::unexpected(bad_image("not a readable WebP image"));
  auto img = from_rgba(rgba, width, height);
  WebPFree(rgba);
  return img;
}

}  // namespace

base::Result<std::shared_ptr<const Image>> decode_image(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG")) return decode_png(bytes);
  if (bytes.starts_with("\xFF\xD8\xFF")) return decode_jpeg(bytes);
  // The length test comes first because substr throws when its start lies past the end. Bytes 4 to
  // 7 hold the RIFF size and are not checked.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return decode_webp(bytes);
  return std::unexpected(bad_image("not a PNG, JPEG or WebP image"));
}

// An empty file opens but matches no signature, so it ends as a parse error rather than not_found.
base::Result<std::shared_ptr<const Image>> load_image(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail(base::ErrorKind::not_found, "image: cannot read " + path);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return decode_image(bytes.str());
}

// librsvg only checks the document and measures it here; the asset keeps the source text, not the
// handle.
base::Result<std::shared_ptr<const SvgAsset>> SvgAsset::parse(std::string source) {
  GError* error = nullptr;
  RsvgHandle* handle =
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(source.data()), source.size(), &error);
  if (!handle) {
    std::string why = error ? error->message : "unreadable";
    if (error) g_error_free(error);
    return std::unexpected(bad_image("SVG: " + why));
  }
  auto asset = std::make_shared<SvgAsset>();
  gdouble w = 0, h = 0;
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h))
    asset->size_ = {static_cast<float>(w), static_cast<float>(h)};
  g_object_unref(handle);
  asset->source_ = std::move(source);
  return std::shared_ptr<const SvgAsset>(std::move(asset));
}

base::Result<void> write_png(const Image& image, const std::string& path) {
  int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, image.width);
  // Rows are copied one at a time because Cairo sets the stride. The surface borrows `data`, so it
  // is destroyed before the vector goes.
  std::vector<std::uint8_t> data(static_cast<std::size_t>(stride) * image.height);
  for (int y = 0; y < image.height; ++y)
    std::memcpy(data.data() + static_cast<std::size_t>(y) * stride, &image.pixels[static_cast<std::size_t>(y) * image.width],
                static_cast<std::size_t>(image.width) * 4);
  cairo_surface_t* s =
      cairo_image_surface_create_for_data(data.data(), CAIRO_FORMAT_ARGB32, image.width, image.height, stride);
  cairo_status_t st = cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS) return base::fail(base::ErrorKind::io, "cannot write " + path);
  return {};
}

}  // namespace olva::ui
