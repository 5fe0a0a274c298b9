#pragma once
// The image GTK delivers from the clipboard, as the 8-bit RGBA rows the clipboard commands encode.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <optional>

#include "preload/clipboard/clipboard.hpp"

namespace vessa::preload::clipboard {

// More pixels than this is no image; the limit is checked before a pixel is read or copied.
inline constexpr std::uint64_t kMaxClipboardImagePixels = 16777216;

// The pixbuf's pixels as RGBA rows, an alpha channel added where it has none; none for a null
// pixbuf, one of more than kMaxClipboardImagePixels pixels, or one GTK cannot give as 8-bit RGBA.
// GTK keeps its own reference to `delivered`.
std::optional<ClipboardImage> rgba_of_clipboard_image(GdkPixbuf* delivered);

}  // namespace vessa::preload::clipboard
