#pragma once
// The system clipboard on GTK 3. GTK may only be touched on its loop thread: every operation is
// handed to `run_on_ui` (the application's post to its event loop) and waited for, or run at
// once when the caller is already on that thread.
#include <functional>
#include <memory>

#include "preload/clipboard/clipboard.hpp"

namespace vessa::preload::clipboard {

class GtkClipboardService final : public ClipboardService {
 public:
  using UiRunner = std::function<void(std::function<void()>)>;
  explicit GtkClipboardService(UiRunner run_on_ui);
  Result<std::unique_ptr<ClipboardHandle>> open() override;

 private:
  std::shared_ptr<UiRunner> run_on_ui_;
};

}  // namespace vessa::preload::clipboard
