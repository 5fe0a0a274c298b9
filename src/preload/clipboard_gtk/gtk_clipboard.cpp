#include "preload/clipboard_gtk/gtk_clipboard.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "framework/gtk/gobject_ref.hpp"
#include "preload/clipboard_gtk/pixbuf_image.hpp"

namespace vessa::preload::clipboard {

namespace {

using Runner = GtkClipboardService::UiRunner;

constexpr const char* kClipboardLoopEnded = "the desktop event loop has ended";
constexpr const char* kClipboardReadOnLoop =
    "the clipboard cannot be read on the desktop event loop thread: its loop must keep running "
    "to answer";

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
    return fail(std::string(kClipboardLoopEnded));
  }
}

// The answer a reader waits for while GTK fetches the clipboard's content; the first answer
// counts.
template <typename T>
class ClipboardReadAnswer : public std::enable_shared_from_this<ClipboardReadAnswer<T>> {
 public:
  void give(Result<T> value) {
    {
      std::lock_guard guard(mutex_);
      if (answer_) return;
      answer_.emplace(std::move(value));
    }
    changed_.notify_all();
  }

  // Waits for the answer. The loop is asked now and then whether it still runs: a request in
  // flight when the loop ends is never answered by GTK, and the reader must not wait for ever.
  Result<T> wait(const Runner& run_on_ui) {
    std::unique_lock lock(mutex_);
    while (!answer_) {
      if (changed_.wait_for(lock, std::chrono::seconds(1)) != std::cv_status::timeout) continue;
      lock.unlock();
      run_on_ui(
          [probe = std::make_shared<LoopProbe>(this->shared_from_this())] { probe->ran = true; });
      lock.lock();
    }
    return std::move(*answer_);
  }

 private:
  // A task the ended loop drops is destroyed without running.
  struct LoopProbe {
    explicit LoopProbe(std::shared_ptr<ClipboardReadAnswer> a) : answer(std::move(a)) {}
    LoopProbe(const LoopProbe&) = delete;
    LoopProbe& operator=(const LoopProbe&) = delete;
    ~LoopProbe() {
      if (!ran) answer->give(fail(std::string(kClipboardLoopEnded)));
    }
    std::shared_ptr<ClipboardReadAnswer> answer;
    bool ran = false;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Result<T>> answer_;
};

// Whoever is to answer a read holds this; when the last holder goes without answering (the task
// was dropped by the ending loop), the reader is told the loop has ended.
template <typename T>
class ClipboardReadResponder {
 public:
  explicit ClipboardReadResponder(std::shared_ptr<ClipboardReadAnswer<T>> answer)
      : answer_(std::move(answer)) {}
  ClipboardReadResponder(const ClipboardReadResponder&) = delete;
  ClipboardReadResponder& operator=(const ClipboardReadResponder&) = delete;
  ~ClipboardReadResponder() { answer_->give(fail(std::string(kClipboardLoopEnded))); }
  void answer(Result<T> value) { answer_->give(std::move(value)); }

 private:
  std::shared_ptr<ClipboardReadAnswer<T>> answer_;
};

template <typename T>
using ClipboardResponderBox = std::shared_ptr<ClipboardReadResponder<T>>;

// Hands GTK's callback its responder (the callback's user data) and takes it back from it.
template <typename T>
gpointer box_clipboard_responder(const ClipboardResponderBox<T>& responder) {
  return new ClipboardResponderBox<T>(responder);
}
template <typename T>
ClipboardResponderBox<T> unbox_clipboard_responder(gpointer data) {
  std::unique_ptr<ClipboardResponderBox<T>> box(static_cast<ClipboardResponderBox<T>*>(data));
  return std::move(*box);
}

// A read of the clipboard. GTK's blocking reads spin a nested main loop, which would run any idle
// or timer of the shell inside the read; the asynchronous request instead returns at once and
// GTK answers it later from the loop itself. `request` runs on the loop thread with the
// responder's callback data; its callback answers through `unbox_clipboard_responder`.
template <typename T>
Result<T> read_on_ui(const Runner& run_on_ui, void (*request)(gpointer data)) {
  // Waiting here would stop the very loop that must answer.
  if (g_main_context_is_owner(g_main_context_default()))
    return fail(std::string(kClipboardReadOnLoop));
  auto answer = std::make_shared<ClipboardReadAnswer<T>>();
  auto responder = std::make_shared<ClipboardReadResponder<T>>(answer);
  run_on_ui(
      [responder = std::move(responder), request] { request(box_clipboard_responder(responder)); });
  return answer->wait(run_on_ui);
}

GtkClipboard* board() {
  return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

void request_clipboard_text(gpointer data) {
  gtk_clipboard_request_text(
      board(),
      [](GtkClipboard*, const gchar* text, gpointer box) {
        auto responder = unbox_clipboard_responder<std::string>(box);
        if (text == nullptr) {
          responder->answer(fail(std::string("the clipboard holds no text")));
        } else {
          responder->answer(std::string(text));
        }
      },
      data);
}

void request_clipboard_file_paths(gpointer data) {
  gtk_clipboard_request_uris(
      board(),
      [](GtkClipboard*, gchar** uris, gpointer box) {
        auto responder = unbox_clipboard_responder<std::vector<std::string>>(box);
        std::vector<std::string> paths;
        for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
          gchar* file = g_filename_from_uri(*uri, nullptr, nullptr);
          if (file == nullptr) continue;
          paths.emplace_back(file);
          g_free(file);
        }
        responder->answer(std::move(paths));
      },
      data);
}

void request_clipboard_image(gpointer data) {
  gtk_clipboard_request_image(
      board(),
      [](GtkClipboard*, GdkPixbuf* delivered, gpointer box) {
        auto responder = unbox_clipboard_responder<std::optional<ClipboardImage>>(box);
        responder->answer(rgba_of_clipboard_image(delivered));
      },
      data);
}

class GtkHandle final : public ClipboardHandle {
 public:
  explicit GtkHandle(std::shared_ptr<Runner> run_on_ui) : run_on_ui_(std::move(run_on_ui)) {}

  Result<std::string> read_text() override {
    return read_on_ui<std::string>(*run_on_ui_, request_clipboard_text);
  }

  Result<std::vector<std::string>> read_file_paths() override {
    return read_on_ui<std::vector<std::string>>(*run_on_ui_, request_clipboard_file_paths);
  }

  Result<std::optional<ClipboardImage>> read_image() override {
    return read_on_ui<std::optional<ClipboardImage>>(*run_on_ui_, request_clipboard_image);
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

std::optional<ClipboardImage> rgba_of_clipboard_image(GdkPixbuf* delivered) {
  if (delivered == nullptr) return std::nullopt;
  // Before the copy that adds the alpha channel and the one into the answer: an image over the
  // limit is refused later anyway, and copying it twice first costs twice its size in memory.
  const int width = gdk_pixbuf_get_width(delivered);
  const int height = gdk_pixbuf_get_height(delivered);
  if (width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) >
          kMaxClipboardImagePixels / static_cast<std::uint64_t>(height))
    return std::nullopt;
  auto owned =
      framework::gtk::GObjectRef<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(delivered, FALSE, 0, 0, 0));
  GdkPixbuf* pixbuf = owned.get();
  if (pixbuf == nullptr || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      gdk_pixbuf_get_n_channels(pixbuf) != 4) {
    return std::nullopt;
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
  return image;
}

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
