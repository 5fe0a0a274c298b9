#pragma once
// The system clipboard on GTK 3. GTK may only be touched on its loop thread: every operation is
// handed to `run_on_ui` (the application's post to its event loop) and waited for. Reads are
// GTK's asynchronous requests, answered later from the loop, so no read spins a loop of its own
// and no other task of the loop runs inside one; a read asked on the loop thread itself would
// wait on the very loop that must answer, and fails (which counts as absent content). Opening the
// handle and writing run at once on the loop thread.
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
