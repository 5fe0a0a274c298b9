// PNG bytes a page hands over, decoded to RGBA through libpng within the table's bounds.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include <fmt/format.h>

#include "framework/resource_table.hpp"

namespace vessa::framework::resources {

namespace {

// What the decoder works on and leaves, reached only through a pointer from the frame that holds
// the setjmp, so that nothing of that frame changes between the setjmp and a longjmp.
struct Decoding {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t at = 0;
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  bool too_large = false;
  char error[256] = {};
  std::string* rgba = nullptr;
};

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* d = static_cast<Decoding*>(png_get_io_ptr(png));
  if (length > d->size - d->at) png_error(png, "the data ends inside the image");
  std::memcpy(out, d->data + d->at, length);
  d->at += length;
}

// libpng's error handler: keeps the text and jumps back to the setjmp in `decode_into`.
void on_error(png_structp png, png_const_charp message) {
  auto* d = static_cast<Decoding*>(png_get_error_ptr(png));
  std::snprintf(d->error, sizeof d->error, "%s", message ? message : "unknown error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Sizes the pixel buffer; outside the frame of the setjmp so its C++ work happens in a frame of
// its own.
unsigned char* pixels(Decoding* d) {
  d->rgba->assign(static_cast<std::size_t>(d->width) * d->height * 4, '\0');
  return reinterpret_cast<unsigned char*>(d->rgba->data());
}

// libpng reports a failure by longjmp to the setjmp below. A local of this frame that changes
// before the jump is indeterminate after it, so the frame holds no C++ object and reads nothing
// after a jump: everything it leaves is in `d`.
bool decode_into(png_structp png, png_infop info, Decoding* d) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, d, read_bytes);
  png_read_info(png, info);
  d->width = png_get_image_width(png, info);
  d->height = png_get_image_height(png, info);
  if (d->width == 0 || d->height == 0 || d->width > kMaxImageSide || d->height > kMaxImageSide ||
      static_cast<std::size_t>(d->width) * d->height * 4 > kMaxImageBytes) {
    d->too_large = true;
    return false;
  }
  // Every colour type and depth to 8-bit RGBA.
  const png_byte type = png_get_color_type(png, info);
  png_set_expand(png);
  png_set_strip_16(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!(type & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS))
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<std::size_t>(d->width) * 4)
    png_error(png, "the image does not decode to RGBA");
  unsigned char* out = pixels(d);
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < d->height; ++y)
      png_read_row(png, out + static_cast<std::size_t>(y) * d->width * 4, nullptr);
  }
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

Result<RgbaImage> decode_png(std::string_view bytes) {
  if (bytes.size() > kMaxPngBytes)
    return fail(fmt::format("the image is too large: at most {} MiB of PNG", kMaxPngBytes >> 20));
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0)
    return fail("the image is not a PNG");
  // The header's size decides before libpng reads anything: an image too large is named so, not
  // reported as libpng's refusal of its header.
  const auto* head = reinterpret_cast<const unsigned char*>(bytes.data());
  auto be32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(head[at]) << 24 |
           static_cast<std::uint32_t>(head[at + 1]) << 16 |
           static_cast<std::uint32_t>(head[at + 2]) << 8 | head[at + 3];
  };
  const std::string too_large =
      fmt::format("the image is too large: at most {0}x{0} pixels and {1} MiB of RGBA",
                  kMaxImageSide, kMaxImageBytes >> 20);
  if (bytes.size() >= 24 && bytes.substr(12, 4) == "IHDR") {
    const std::uint64_t width = be32(16), height = be32(20);
    if (width > kMaxImageSide || height > kMaxImageSide || width * height * 4 > kMaxImageBytes)
      return fail(too_large);
  }
  RgbaImage image;
  Decoding d;
  d.data = reinterpret_cast<const unsigned char*>(bytes.data());
  d.size = bytes.size();
  d.rgba = &image.rgba;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d, on_error, on_warning);
  if (png == nullptr) return fail("the PNG decoder is not available");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return fail("the PNG decoder is not available");
  }
  // A page's bytes never make libpng allocate much more than the pixels. libpng reports a chunk
  // longer than its malloc limit only as a warning and then reserves the length the chunk claims
  // before reading it, so the chunks that would be read whole into memory (texts, palettes of
  // suggestions, profiles, metadata nothing here shows) are skipped unread instead: their bytes
  // are passed over in small pieces, and a claimed length past the data ends the decoding.
  png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
  png_set_chunk_malloc_max(png, kMaxPngChunkBytes);
  png_set_chunk_cache_max(png, kMaxPngChunks);
  static constexpr png_byte kSkipped[] = {'t', 'E', 'X', 't', '\0', 'z', 'T', 'X', 't', '\0',
                                          'i', 'T', 'X', 't', '\0', 's', 'P', 'L', 'T', '\0',
                                          'e', 'X', 'I', 'f', '\0', 'p', 'C', 'A', 'L', '\0',
                                          's', 'C', 'A', 'L', '\0', 'i', 'C', 'C', 'P', '\0'};
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, sizeof kSkipped / 5);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);  // and every unknown one
  const bool decoded = decode_into(png, info, &d);
  png_destroy_read_struct(&png, &info, nullptr);
  if (d.too_large) return fail(too_large);
  if (!decoded) return fail(fmt::format("the PNG image is damaged: {}", d.error));
  image.width = d.width;
  image.height = d.height;
  return image;
}

}  // namespace vessa::framework::resources
