/*
 * Decodes a PNG with libpng's simplified API in two steps: the header, whose facts are recorded,
 * then the pixels, converted to 8-bit RGBA.
 */
#include "png_read.hpp"

#include <png.h>

#include <cstring>
#include <vector>

namespace vessa::test {

std::optional<DecodedPng> decode_png(const std::string& bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  DecodedPng out;
  out.width = image.width;
  out.height = image.height;
  out.color_type = (image.format & PNG_FORMAT_FLAG_ALPHA) && (image.format & PNG_FORMAT_FLAG_COLOR)
                       ? PNG_COLOR_TYPE_RGBA
                       : -1;
  out.bit_depth = (image.format & PNG_FORMAT_FLAG_LINEAR) ? 16 : 8;
  // Overwriting the format requests the conversion, so the file's own colour type and depth must
  // be taken before this, and the buffer sized after it.
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

}  // namespace vessa::test
