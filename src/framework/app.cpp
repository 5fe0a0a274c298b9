#include "framework/app.hpp"

#include "framework/app_internal.hpp"

extern const char* const vessa_framework_page_interface_js;

namespace vessa::framework {

using internal::flatten;
using internal::run_event;

App::App(Builder& builder, Context context)
    : backend_(std::move(builder.backend_)),
      states_(builder.states_),
      context_(std::move(context)),
      assets_(std::make_unique<AssetServer>(context_.assets, context_.policy)),
      classifier_(context_.registered_schemes),
      handler_(builder.handler_),
      setup_(std::move(builder.setup_)),
      args_(std::move(builder.args_)),
      executor_(builder.executor_),
      plugins_(std::move(builder.plugins_)) {
  BackendEvents events;
  events.on_page_message = [this](const std::string& label, const std::string& frame_url,
                                  bool top_frame, std::uint64_t document,
                                  const std::string& message) {
    handle_page_message(label, frame_url, top_frame, document, message);
  };
  events.on_command = [this](CommandCall call, std::shared_ptr<Reply> reply) {
    handle_command(std::move(call), std::move(reply));
  };
  events.on_page_load = [this](const std::string& label, LoadStage stage, const std::string& url) {
    loop_thread_.check();
    RunEvent event = run_event(RunEventKind::page_load);
    event.label = label;
    event.url = url;
    event.stage = stage;
    deliver(std::move(event));
  };
  events.on_window_event = [this](WindowEvent window_event) {
    loop_thread_.check();
    if (window_event.kind == WindowEventKind::destroyed) {
      base::MutexLock lock(windows_mutex_);
      windows_.erase(window_event.label);
      listeners_.erase(window_event.label);
    }
    RunEvent event = run_event(RunEventKind::window_event);
    event.window = std::move(window_event);
    deliver(std::move(event));
  };
  events.on_reopen = [this] {
    loop_thread_.check();
    deliver(run_event(RunEventKind::reopen));
  };
  events.on_exit_requested = [this] {
    loop_thread_.check();
    request_exit(std::nullopt, false);
  };
  events.on_tray_menu = [this](const std::string& id) {
    loop_thread_.check();
    RunEvent event = run_event(RunEventKind::tray_menu);
    event.menu_id = id;
    deliver(std::move(event));
  };
  backend_->set_events(std::move(events));
}

App::~App() {
  base::MutexLock lock(windows_mutex_);
  windows_.clear();
}

std::string App::page_interface_script() {
  return vessa_framework_page_interface_js;
}

Status App::set_tray(const TrayOptions& options) {
  return flatten(on_loop([&] { return backend_->set_tray(options); }));
}

}  // namespace vessa::framework
