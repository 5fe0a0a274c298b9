/*
 * Answers the page's clipboard calls through whichever service was last set. A call copies the
 * service pointer under the lock, opens a handle for itself and then either gathers text, file
 * paths and image into one JSON object or writes text. While reading, content that is absent,
 * fails to load or breaks a limit is left out, and the rest is still answered. The handle is
 * released when the call returns.
 */
#include "preload/clipboard/clipboard.hpp"

#include <sys/stat.h>

#include <mutex>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "crypto/crypto.hpp"
#include "preload/args/args.hpp"

namespace vessa::preload::clipboard {

namespace {

constexpr std::size_t kMaxFilePaths = 100;
constexpr std::uint64_t kMaxPixels = 16777216;
constexpr std::size_t kMaxPng = 67108864;
constexpr std::size_t kMaxText = 10485760;

// Guards the slot below; hold it for each access to the shared pointer there.
std::mutex service_mutex;
std::shared_ptr<ClipboardService>& service_slot() {
  static std::shared_ptr<ClipboardService> service;
  return service;
}

// No image, a failed read, a size over a limit and a failed encoding all come out as nullopt, so
// the caller sees just "no image".
std::optional<std::string> image_base64(ClipboardHandle& handle) {
  auto image = handle.read_image();
  if (!image || !*image) return std::nullopt;
  const ClipboardImage& pixels = **image;
  if (pixels.width == 0 || pixels.height == 0) return std::nullopt;
  if (pixels.width >= (1ull << 32) || pixels.height >= (1ull << 32)) return std::nullopt;
  // Dividing avoids multiplying unchecked sizes: 4096 x 4096 is exactly the cap and passes, while
  // 4097 x 4096 fails because 16777216 / 4096 is 4096.
  if (pixels.width > kMaxPixels / pixels.height)
    return std::nullopt;  // the product overflows the cap
  if (pixels.width * pixels.height > kMaxPixels) return std::nullopt;
  // The encoder reads width * 4 bytes for each row, so a buffer of another length must not reach
  // it.
  if (pixels.rgba.size() != pixels.width * pixels.height * 4) return std::nullopt;
  auto png = encode_png_rgba(pixels);
  if (!png || png->size() > kMaxPng) return std::nullopt;
  return crypto::base64_encode(*png);
}

nlohmann::json read_all(ClipboardHandle& handle) {
  auto text = handle.read_text();
  std::string plain = text ? *text : std::string();
  nlohmann::json paths = nlohmann::json::array();
  if (auto listed = handle.read_file_paths()) {
    for (const auto& path : *listed) {
      // The cap counts paths kept, not paths listed: entries skipped below, being relative or not
      // found by stat, use up none of the 100.
      if (paths.size() >= kMaxFilePaths) break;
      struct stat info {};
      if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &info) != 0) continue;
      paths.push_back(base::utf8::to_valid(path));
    }
  }
  auto image = image_base64(handle);
  nlohmann::json formats = nlohmann::json::array();
  if (!plain.empty()) formats.push_back("text/plain");
  if (image) formats.push_back("image/png");
  if (!paths.empty()) formats.push_back("text/uri-list");
  return nlohmann::json{
      {"filePaths", paths.empty() ? nlohmann::json(nullptr) : paths},
      {"formats", formats},
      {"hasImage", image.has_value()},
      {"imageDataURL",
       image ? nlohmann::json("data:image/png;base64," + *image) : nlohmann::json(nullptr)},
      {"imagePNG", image ? nlohmann::json(*image) : nlohmann::json(nullptr)},
      {"text", plain},
  };
}

}  // namespace

void set_clipboard_service(std::shared_ptr<ClipboardService> service) {
  std::lock_guard guard(service_mutex);
  service_slot() = std::move(service);
}

Result<nlohmann::json> clipboard_command(std::string_view method, const nlohmann::json& args) {
  std::shared_ptr<ClipboardService> service;
  {
    // The copied pointer keeps the service alive if another thread replaces it during the call,
    // and the lock is not held while the clipboard is read or written.
    std::lock_guard guard(service_mutex);
    service = service_slot();
  }
  if (!service)
    return fail(std::string("clipboard unavailable: no clipboard service is configured"));
  auto handle = service->open();
  if (!handle) return fail(fmt::format("clipboard unavailable: {}", handle.error()));
  // The method name is looked at only after a handle is open, so an unknown method without a
  // service answers "clipboard unavailable".
  if (method == "getClipboard") return read_all(**handle);
  if (method == "setClipboard") {
    const nlohmann::json* text = preload::arg(args, 0, "text");
    if (text == nullptr || !text->is_string()) {
      return fail(std::string("electron.setClipboard expects text"));
    }
    const auto& value = text->get_ref<const std::string&>();
    // Counts bytes, not characters; exactly 10485760 is still accepted.
    if (value.size() > kMaxText) {
      return fail(std::string("electron.setClipboard text exceeds the 10 MiB limit"));
    }
    if (auto written = (*handle)->write_text(value); !written) return fail(written.error());
    return nullptr;
  }
  return fail(fmt::format("electron.{} is not allowlisted", method));
}

}  // namespace vessa::preload::clipboard
