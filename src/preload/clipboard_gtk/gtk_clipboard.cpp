#include "preload/clipboard_gtk/gtk_clipboard.hpp"

#include <gtk/gtk.h>

#include <future>

namespace vessa::preload::clipboard {

namespace {

using Runner = GtkClipboardService::UiRunner;

template <typename T>
Result<T> on_ui(const Runner& run_on_ui, std::function<Result<T>()> body) {
  if (g_main_context_is_owner(g_main_context_default())) return body();
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  run_on_ui([promise, body = std::move(body)] { promise->set_value(body()); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The loop ended before it ran the task.
    return fail(std::string("the desktop event loop has ended"));
  }
}

GtkClipboard* board() {
  return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

class GtkHandle final : public ClipboardHandle {
 public:
  explicit GtkHandle(std::shared_ptr<Runner> run_on_ui) : run_on_ui_(std::move(run_on_ui)) {}

  Result<std::string> read_text() override {
    return on_ui<std::string>(*run_on_ui_, []() -> Result<std::string> {
      gchar* text = gtk_clipboard_wait_for_text(board());
      if (text == nullptr) return fail(std::string("the clipboard holds no text"));
      std::string copy(text);
      g_free(text);
      return copy;
    });
  }

  Result<std::vector<std::string>> read_file_paths() override {
    return on_ui<std::vector<std::string>>(*run_on_ui_, []() -> Result<std::vector<std::string>> {
      gchar** uris = gtk_clipboard_wait_for_uris(board());
      std::vector<std::string> paths;
      if (uris == nullptr) return paths;
      for (gchar** uri = uris; *uri != nullptr; ++uri) {
        gchar* file = g_filename_from_uri(*uri, nullptr, nullptr);
        if (file == nullptr) continue;
        paths.emplace_back(file);
        g_free(file);
      }
      g_strfreev(uris);
      return paths;
    });
  }

  Result<std::optional<ClipboardImage>> read_image() override {
    return on_ui<std::optional<ClipboardImage>>(
        *run_on_ui_, []() -> Result<std::optional<ClipboardImage>> {
          GdkPixbuf* delivered = gtk_clipboard_wait_for_image(board());
          if (delivered == nullptr) return std::optional<ClipboardImage>();
          GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(delivered, FALSE, 0, 0, 0);
          g_object_unref(delivered);
          if (pixbuf == nullptr || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
              gdk_pixbuf_get_n_channels(pixbuf) != 4) {
            if (pixbuf != nullptr) g_object_unref(pixbuf);
            return std::optional<ClipboardImage>();
          }
          ClipboardImage image;
          image.width = static_cast<std::uint64_t>(gdk_pixbuf_get_width(pixbuf));
          image.height = static_cast<std::uint64_t>(gdk_pixbuf_get_height(pixbuf));
          auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
          const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
          std::size_t row = static_cast<std::size_t>(image.width) * 4;
          image.rgba.reserve(row * static_cast<std::size_t>(image.height));
          for (std::size_t y = 0; y < image.height; ++y) {
            image.rgba.append(reinterpret_cast<const char*>(pixels + y * stride), row);
          }
          g_object_unref(pixbuf);
          return std::optional<ClipboardImage>(std::move(image));
        });
  }

  Status write_text(const std::string& text) override {
    auto written = on_ui<bool>(*run_on_ui_, [text]() -> Result<bool> {
      gtk_clipboard_set_text(board(), text.data(), static_cast<gint>(text.size()));
      return true;
    });
    if (!written) return fail(written.error());
    return ok();
  }

 private:
  std::shared_ptr<Runner> run_on_ui_;
};

}  // namespace

GtkClipboardService::GtkClipboardService(UiRunner run_on_ui)
    : run_on_ui_(std::make_shared<UiRunner>(std::move(run_on_ui))) {}

Result<std::unique_ptr<ClipboardHandle>> GtkClipboardService::open() {
  auto display = on_ui<bool>(*run_on_ui_, []() -> Result<bool> {
    if (gdk_display_get_default() == nullptr) return fail(std::string("no display is open"));
    return true;
  });
  if (!display) return fail(display.error());
  return std::unique_ptr<ClipboardHandle>(std::make_unique<GtkHandle>(run_on_ui_));
}

}  // namespace vessa::preload::clipboard
