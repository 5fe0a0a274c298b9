#pragma once

// What the shell's windows did on the GTK backend, as a watcher outside the shell sees it: each
// window shown and each page a window finished loading, in order, named by window label. For
// the start-up tests and `kestro-vessa-local`'s pictures of the first windows.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vessa::test::local {

struct WindowStep {
  enum class Kind { shown, loaded };
  Kind kind = Kind::shown;
  std::string label;
  std::string url;  // the page the window showed or finished loading
  bool operator==(const WindowStep&) const = default;
};
std::string to_string(const WindowStep& step);

class WindowRecord {
 public:
  WindowRecord() = default;
  // Stops watching: the hooks outlive a record otherwise, and a later start-up in the process
  // would report its windows to a record that is gone. Once no window of this record's run
  // shows or loads any more (its run has returned).
  ~WindowRecord();
  WindowRecord(const WindowRecord&) = delete;
  WindowRecord& operator=(const WindowRecord&) = delete;

  // Watches every window and web view of the process from now on; on the GTK thread, once the
  // toolkit is up.
  void install();
  // Called on the GTK thread after each step is recorded.
  void on_step(std::function<void(const WindowStep&)> listener);

  [[nodiscard]] std::vector<WindowStep> steps() const;

 private:
  friend struct WindowRecordHooks;
  void add(WindowStep step);

  mutable std::mutex lock_;
  std::vector<WindowStep> steps_;
  std::function<void(const WindowStep&)> listener_;
  // The emission hooks `install` added, with the signal each is on (0: none).
  gulong map_hook_ = 0, load_hook_ = 0;
  guint map_signal_ = 0, load_signal_ = 0;
};

// The shell's open windows: each one's label and the page its view shows now, in the toolkit's
// order; from any thread but the GTK one.
struct OpenWindow {
  std::string label;
  std::string url;
};
Result<std::vector<OpenWindow>> open_windows();

// Evaluates `script` in the top document of the window labelled `label` and answers its value
// (a promise is waited for); from any thread but the GTK one.
Result<nlohmann::json> evaluate_in_window(const std::string& label, const std::string& script);

// The same on the GTK thread: `done` hears the value there, once the promise settles.
void evaluate_in_window_then(const std::string& label, const std::string& script,
                             std::function<void(Result<nlohmann::json>)> done);

// Calls `done` once, on the GTK thread, with the label of the next shell window to be unmapped
// (hidden or closed); from the GTK thread.
void when_unmapped(std::function<void(const std::string& label)> done);

// Starts `script` in the top document of the window labelled `label` without waiting for it; on
// the GTK thread.
Status start_in_window(const std::string& label, const std::string& script);

// What a picture of a window showed, and where it went.
struct Picture {
  std::filesystem::path png;
  std::string url;
  std::string title;
};

// Writes a picture of the page the window labelled `label` shows, once that page has painted its
// loaded state: its finite animations ended (or `settle_limit_ms` passed, for pages that animate
// for ever) and two frames drawn after that. The file is the one `png_path` names when the
// picture is ready. Starts on the GTK thread and answers there, later.
void picture_window_when_settled(const std::string& label, unsigned settle_limit_ms,
                                 std::function<std::filesystem::path()> png_path,
                                 std::function<void(Result<Picture>)> done);

}  // namespace vessa::test::local
