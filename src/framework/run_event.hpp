#pragma once

// The run events the application's callback hears, in the loop's order: Ready, then any number of
// window, page-load, reopen, tray and exit-request events, then Exit.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/types.hpp"

namespace vessa::framework {

class App;

enum class RunEventKind { ready, exit_requested, reopen, exit, window_event, page_load, tray_menu };

struct RunEvent {
  RunEventKind kind = RunEventKind::ready;
  // exit_requested: the code asked for, none when the user asked; exit: the status the loop ends
  // with.
  std::optional<int> exit_code;
  bool restart = false;  // exit_requested: the request is a restart (its code is 0)
  WindowEvent window{"", WindowEventKind::focused, 0};  // window_event
  std::string label;                                    // page_load
  std::string url;                                      // page_load
  LoadStage stage = LoadStage::finished;
  std::string menu_id;  // tray_menu

  // exit_requested: holds this request back; the loop goes on.
  void prevent_exit() const {
    if (prevented_) *prevented_ = true;
  }
  std::shared_ptr<bool> prevented_;
};

using RunCallback = std::function<void(App&, const RunEvent&)>;

}  // namespace vessa::framework
