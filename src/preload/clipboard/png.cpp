#include <png.h>

#include <csetjmp>

#include "preload/clipboard/clipboard.hpp"

namespace vessa::preload::clipboard {

namespace {

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void flush_nothing(png_structp) {}

// libpng reports a failure by longjmp back to the setjmp below. A local of the frame holding that
// setjmp which changes before the jump is indeterminate after it, so this frame holds no C++
// object and changes none of its parameters: the encoded text and the row table live in the
// caller and are only reached through pointers.
bool write_rgba(png_structp png, png_infop info, png_uint_32 width, png_uint_32 height,
                png_bytepp rows, std::string* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, append_bytes, flush_nothing);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, rows);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  return true;
}

}  // namespace

Result<std::string> encode_png_rgba(const ClipboardImage& image) {
  if (image.width == 0 || image.height == 0 || image.width > 0x7FFFFFFF ||
      image.height > 0x7FFFFFFF || image.rgba.size() != image.width * image.height * 4) {
    return fail(std::string("image size does not match its pixels"));
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return fail(std::string("PNG encoder unavailable"));
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return fail(std::string("PNG encoder unavailable"));
  }
  std::string out;
  std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
  auto* base = reinterpret_cast<png_bytep>(const_cast<char*>(image.rgba.data()));
  for (std::size_t y = 0; y < rows.size(); ++y) {
    rows[y] = base + y * static_cast<std::size_t>(image.width) * 4;
  }
  const bool written = write_rgba(png, info, static_cast<png_uint_32>(image.width),
                                  static_cast<png_uint_32>(image.height), rows.data(), &out);
  png_destroy_write_struct(&png, &info);
  if (!written) return fail(std::string("PNG encoding failed"));
  return out;
}

}  // namespace vessa::preload::clipboard
