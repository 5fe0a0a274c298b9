#pragma once
// The page's clipboard: "getClipboard" answers text, an image as PNG and file paths in one
// object; "setClipboard" puts plain text on it. The system clipboard is reached through a
// `ClipboardService` that src/app wires (the GTK one on this platform).
//
// Texts: "clipboard unavailable: {}", "electron.{} is not allowlisted", "electron.setClipboard
// expects text", "electron.setClipboard text exceeds the 10 MiB limit"; a failed write answers
// the service's own text.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vessa::preload::clipboard {

// 8-bit RGBA pixels, rows top to bottom, as the platform delivers them.
struct ClipboardImage {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::string rgba;
};

// One open handle to the system clipboard, released when destroyed. A read that fails counts as
// absent content.
class ClipboardHandle {
 public:
  virtual ~ClipboardHandle() = default;
  virtual Result<std::string> read_text() = 0;
  virtual Result<std::vector<std::string>> read_file_paths() = 0;
  virtual Result<std::optional<ClipboardImage>> read_image() = 0;
  virtual Status write_text(const std::string& text) = 0;
};

class ClipboardService {
 public:
  virtual ~ClipboardService() = default;
  virtual Result<std::unique_ptr<ClipboardHandle>> open() = 0;
};

// The process's service; none set means every call answers "clipboard unavailable: ...".
void set_clipboard_service(std::shared_ptr<ClipboardService> service);

Result<nlohmann::json> clipboard_command(std::string_view method, const nlohmann::json& args);

// An 8-bit RGBA PNG of the image (width * height * 4 bytes expected).
Result<std::string> encode_png_rgba(const ClipboardImage& image);

}  // namespace vessa::preload::clipboard
