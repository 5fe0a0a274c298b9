/*
 * Connects a backend's callbacks to the application and takes the application apart again at the
 * end. Each callback checks that it runs on the loop thread, then passes its event on: window
 * events and page loads go to the handlers attached to that window and then to `deliver` as run
 * events. Windows are found by label, but their handlers are kept by generation, so a window
 * rebuilt under an old label does not inherit them. Monitor, cursor and tray calls may come from
 * other threads and reach the backend through on_loop.
 */
#include "framework/app.hpp"

#include "framework/app_internal.hpp"

// Declared outside the namespace so that it names the global symbol; `extern` is needed because a
// constant pointer would otherwise be local to this source file.
extern const char* const vessa_framework_page_interface_js;

namespace vessa::framework {

using internal::flatten;
using internal::run_event;

// Members are initialised in the order the class declares them, so context_ is in place before
// assets_ and classifier_ read it. The parameter `context` has been moved from by then. The
// builder gives up its backend, so it cannot serve for a second application.
App::App(Builder& builder, Context context)
    : backend_(std::move(builder.backend_)),
      states_(builder.states_),
      context_(std::move(context)),
      assets_(std::make_unique<AssetServer>(context_.assets, context_.policy)),
      classifier_(context_.registered_schemes),
      handler_(builder.handler_),
      setup_(std::move(builder.setup_)),
      loop_end_(std::move(builder.loop_end_)),
      args_(std::move(builder.args_)),
      executor_(builder.executor_),
      plugins_(std::move(builder.plugins_)),
      relaunch_args_(std::move(builder.relaunch_args_)),
      directories_(std::move(builder.directories_)) {
  {
    base::MutexLock lock(loop_return_->mutex);
    loop_return_->app = this;
  }
  BackendEvents events;
  events.on_page_message = [this](const std::string& label, const std::string& frame_url,
                                  bool top_frame, std::uint64_t document,
                                  const std::string& message, std::shared_ptr<Reply> reply) {
    loop_thread_.check();
    handle_page_message(label, frame_url, top_frame, document, message, std::move(reply));
  };
  events.on_page_load = [this](const std::string& label, LoadStage stage, const std::string& url) {
    loop_thread_.check();
    page_load(PageLoad{label, stage, url});
  };
  events.on_window_event = [this](WindowEvent event) {
    loop_thread_.check();
    window_event(std::move(event));
  };
  events.on_close_requested = [this](WindowEvent event) {
    loop_thread_.check();
    // Copies of the event share this flag. It is read as soon as window_event returns, so a
    // handler must set it during the call; a later hold has no effect on this close.
    auto held = std::make_shared<bool>(false);
    event.kind = WindowEventKind::close_requested;
    event.close_held = held;
    window_event(std::move(event));
    return *held;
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
    if (tray_menu_handler_) tray_menu_handler_(id);
    RunEvent event = run_event(RunEventKind::tray_menu);
    event.menu_id = id;
    deliver(std::move(event));
  };
  events.on_tray_icon = [this](const TrayIconEvent& event) {
    loop_thread_.check();
    if (tray_icon_handler_) tray_icon_handler_(event);
  };
  backend_->set_events(std::move(events));
}

void App::window_event(WindowEvent event) {
  const bool destroyed = event.kind == WindowEventKind::destroyed;
  std::uint64_t generation = event.generation;
  bool current = false;
  {
    // The lock covers only the lookup, so the handlers below run without it and may look up
    // windows themselves.
    base::MutexLock lock(windows_mutex_);
    auto it = windows_.find(event.label);
    if (it != windows_.end()) {
      // A late event of a window closed before this one was built under its label is not this
      // one's: it must neither drop it nor reach its handlers.
      current = generation == 0 || it->second->generation() == generation;
      if (generation == 0) generation = it->second->generation();
      if (destroyed && current) windows_.erase(it);
    }
  }
  // Listeners and page resources go by label and are dropped only for the current window; handlers
  // go by generation and always go. If "main" was generation 4 and is now 5, a late destroyed
  // event of 4 leaves the new window's listeners alone and removes only the handlers of 4.
  if (destroyed && current) listeners_.erase(event.label);
  if (destroyed && current) release_page_resources(event.label, true);
  if (destroyed) page_load_handlers_.erase(generation);
  std::vector<WindowEventHandler> handlers;
  if (auto h = window_handlers_.find(generation); h != window_handlers_.end()) {
    if (destroyed) {
      handlers = std::move(h->second);
      window_handlers_.erase(h);
    } else {
      handlers = h->second;  // a handler may attach another one meanwhile
    }
  }
  // Like the run callback, the handlers hear nothing of the clean-up after Exit.
  if (!exit_delivered_) {
    for (const auto& handler : handlers) {
      if (handler) handler(event);
    }
  }
  RunEvent run = run_event(RunEventKind::window_event);
  run.window = std::move(event);
  deliver(std::move(run));
}

void App::page_load(PageLoad load) {
  release_page_resources(load.label, false);  // the document that made them is gone
  // The loads come by label: they are the window shown now under it.
  std::uint64_t generation = 0;
  {
    base::MutexLock lock(windows_mutex_);
    auto it = windows_.find(load.label);
    if (it != windows_.end()) generation = it->second->generation();
  }
  std::vector<PageLoadHandler> handlers;
  if (auto h = page_load_handlers_.find(generation); h != page_load_handlers_.end())
    handlers = h->second;  // a handler may attach another one meanwhile
  // Zero means that no window holds the label yet, as during its creation; only then is the
  // build-time handler looked up by label.
  if (generation == 0) {
    if (auto c = creating_page_loads_.find(load.label); c != creating_page_loads_.end())
      handlers.push_back(c->second);
  }
  if (!exit_delivered_) {
    for (const auto& handler : handlers) {
      if (handler) handler(load);
    }
  }
  RunEvent event = run_event(RunEventKind::page_load);
  // The strings are moved out only now, because the handlers above still read them.
  event.label = std::move(load.label);
  event.url = std::move(load.url);
  event.stage = load.stage;
  deliver(std::move(event));
}

Result<std::optional<Monitor>> App::primary_monitor() {
  // on_loop wraps the backend's own Result in a second one, and flatten joins the two, so the
  // caller sees one error whether the loop or the backend failed. Capturing by reference works
  // because on_loop waits for the task.
  return flatten(on_loop([&] { return backend_->primary_monitor(); }));
}

Result<std::vector<Monitor>> App::available_monitors() {
  return flatten(on_loop([&] { return backend_->available_monitors(); }));
}

Result<std::optional<Monitor>> App::monitor_from_point(double x, double y) {
  auto monitors = available_monitors();
  if (!monitors) return fail(monitors.error());
  for (auto& monitor : *monitors) {
    if (logical_bounds(monitor).contains(x, y)) return std::optional<Monitor>(std::move(monitor));
  }
  // No monitor at the point is a success with an empty value, unlike a failed query.
  return std::optional<Monitor>();
}

Result<PhysicalPoint> App::cursor_position() {
  return flatten(on_loop([&] { return backend_->cursor_position(); }));
}

App::~App() {
  {
    base::MutexLock lock(loop_return_->mutex);
    loop_return_->app = nullptr;
  }
  // States first: one may reach a window, the window map's lock or the executor as it goes, and
  // those members would otherwise be gone before the registry is.
  states_->release_all();
  // Taken only after the states are gone: a state that asks for this lock while it is released
  // would otherwise find it held by its own thread.
  base::MutexLock lock(windows_mutex_);
  windows_.clear();
}

std::string App::page_interface_script() {
  return vessa_framework_page_interface_js;
}

Status App::set_tray(const TrayOptions& options) {
  return flatten(on_loop([&]() -> Status {
    loop_thread_.check();
    // The handlers are replaced only once the backend has built the tray, so after a failure the
    // earlier ones stay in use. Options without a handler clear the old one, which is why the
    // callbacks test before they call.
    if (auto made = backend_->set_tray(options); !made) return made;
    tray_menu_handler_ = options.on_menu_event;
    tray_icon_handler_ = options.on_icon_event;
    return ok();
  }));
}

}  // namespace vessa::framework
