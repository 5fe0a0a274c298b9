#include "windowing/builders/builders.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "app_authority/front_authority.hpp"
#include "app_authority/renderer.hpp"
#include "app_lifecycle/desktop_state.hpp"
#include "bridge/user_agent.hpp"
#include "choice_ring/handoff.hpp"
#include "preload/bridge/bridge.hpp"
#include "tray/tray.hpp"
#include "url/url.hpp"
#include "windowing/builders/corners.hpp"
#include "zerka_resources_cache/runtime.hpp"

namespace vessa::windowing::builders {
namespace {

using framework::App;
using framework::Window;
using framework::WindowEvent;
using framework::WindowEventKind;

constexpr const char* kMainLabel = "main";
constexpr const char* kRingLabel = "choice-ring";
constexpr std::chrono::seconds kFocusLostGrace{2};

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// A state the start-up registers before any window exists: its absence is a fault of the
// start-up order, and the process stops.
template <typename T>
std::shared_ptr<T> required_state(App& app, const char* name) {
  auto state = app.state<T>();
  if (!state) throw std::logic_error(fmt::format("state() called before manage() for {}", name));
  return state;
}

void release_ring(App& app, std::string_view reason) {
  if (auto ring = app.state<app_lifecycle::ChoiceRingController>()) {
    ring->emergency_release_ring(app, reason);
  }
}

// Shows the window, then gives it the focus unless it shows the offline page (a page the user
// only reads, opened behind whatever has the focus).
Status show_main(const Window& main) {
  if (auto shown = main.show(); !shown) return shown;
  if (window_is_local_offline(main)) return ok();
  return main.focus();
}

void on_main_page_load(App& app, const framework::PageLoad& load,
                       const std::shared_ptr<zerka_resources_cache::Runtime>& cache,
                       const std::shared_ptr<choice_ring::NavigationHandoffState>& handoff) {
  if (load.stage == framework::LoadStage::started) {
    print_line("[renderer] main page load started");
    cache->begin_document();
    // A poisoned hand-off keeps its flag: the next report of the main page sets it anyway.
    if (auto slot = handoff->lock()) (*slot)->main_ready = false;
    return;
  }
  print_line("[renderer] main page load finished");
  if (auto emitted = app.emit("electron:window-shown", {{"source", "vessa"}}); !emitted) {
    print_line(fmt::format("[Launch] failed to emit window-shown event: {}", emitted.error()));
  }
}

void on_main_window_event(App& app, const Window& main,
                          const std::shared_ptr<zerka_resources_cache::Runtime>& cache,
                          const WindowEvent& event) {
  switch (event.kind) {
    case WindowEventKind::close_requested: {
      // Closing the main window is quitting: it is never destroyed by the request, and only the
      // request that starts the quit acts.
      event.hold_close();
      auto quit = required_state<tray::TrayRuntime>(app, "TrayRuntime");
      if (!quit->advance(tray::QuitState::running, tray::QuitState::quitting)) return;
      tray::begin_quit(app);
      app.exit(0);
      return;
    }
    case WindowEventKind::destroyed:
      cache->revoke_document();
      return;
    case WindowEventKind::focused:
    case WindowEventKind::blurred: {
      const bool gained = event.kind == WindowEventKind::focused;
      if (auto emitted =
              app.emit(gained ? "electron:onViewActivate" : "electron:onViewDesactivate", nullptr);
          !emitted) {
        print_line(fmt::format("[window] failed to emit focus event: {}", emitted.error()));
      }
      if (!gained && !window_is_local_offline(main)) handle_main_window_blur(app, main);
      return;
    }
    default:
      return;
  }
}

// After a focus loss: the same session still open and the window still without the focus end
// the ring. A poisoned session lock cannot tell, so only the focus decides then.
void ring_focus_lost_task(App& app, const Window& ring, std::uint64_t generation) {
  if (auto session = app.state<RingWindowSession>()) {
    if (auto now = session->session();
        now && (now->phase != RingWindowSession::Phase::active || now->generation != generation)) {
      return;
    }
  }
  auto focused = ring.is_focused();
  if (focused && *focused) return;
  release_ring(app, "focus-lost");
}

void on_ring_window_event(App& app, const Window& ring, const WindowEvent& event) {
  switch (event.kind) {
    case WindowEventKind::close_requested:
      // The ring window lives as long as the process; asking it to close ends only the session.
      event.hold_close();
      release_ring(app, "window-close-requested");
      return;
    case WindowEventKind::destroyed:
      release_ring(app, "window-destroyed");
      return;
    case WindowEventKind::blurred: {
      std::uint64_t generation = 0;
      if (auto session = app.state<RingWindowSession>()) {
        if (auto now = session->session()) generation = now->generation;
      }
      // Nothing waits for the check; it runs on the executor's timers.
      (void)app.executor().spawn_after(kFocusLostGrace, [&app, ring, generation] {
        ring_focus_lost_task(app, ring, generation);
      });
      return;
    }
    default:
      return;
  }
}

void on_ring_page_load(App& app, const framework::PageLoad& load) {
  if (load.stage != framework::LoadStage::started) return;
  // A new page must report itself healthy again before the ring can open over it.
  release_ring(app, "renderer-navigation");
  if (auto session = app.state<RingWindowSession>()) {
    (void)session->reset_renderer();  // a poisoned renderer state is left as it is
  }
}

// What both front windows share: built hidden, transparent and without decorations, with the
// preload bridge and the user agent of their mode.
framework::WindowOptions front_window_options(const char* label, const char* title,
                                              framework::PageUrl page, std::string_view mode,
                                              double height) {
  framework::WindowOptions options;
  options.label = label;
  options.title = title;
  options.url = std::move(page);
  options.initialization_script = preload::bridge::preload_bridge_for_mode(mode);
  options.user_agent = bridge::renderer_user_agent(mode);
  options.width = 800;
  options.height = height;
  options.visible = false;
  options.transparent = true;
  options.decorations = false;
  return options;
}

// The top-left corner, in logical units, of a window of the options' size in the middle of the
// monitor's work area (whose figures are physical pixels).
std::pair<double, double> centred_in_work_area(const framework::Monitor& monitor, double width,
                                               double height) {
  const double scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1;
  return {monitor.work_x / scale + (monitor.work_width / scale - width) / 2,
          monitor.work_y / scale + (monitor.work_height / scale - height) / 2};
}

framework::WindowOptions main_window_options(App& app, const framework::PageUrl& page) {
  auto options = front_window_options(kMainLabel, "Kestro", page, "full", 600);
  options.min_size = std::pair<double, double>{320, 320};
  // Placed from the primary monitor's work area; only when no monitor can be read is the
  // placement left to the window manager's own centring.
  if (auto primary = app.primary_monitor(); primary && *primary) {
    options.position = centred_in_work_area(**primary, options.width, options.height);
  } else {
    options.centered = true;
  }
  options.background_rgba = 0x09090B00;
  options.background_throttling = false;
  return options;
}

framework::WindowOptions ring_window_options(std::string url) {
  auto options = front_window_options(kRingLabel, "Kestro Choice Ring",
                                      framework::PageUrl::remote(std::move(url)), "ring", 800);
  options.always_on_top = true;
  options.resizable = false;
  options.minimizable = false;
  options.maximizable = false;
  // The ring's page beats its heartbeat while it is shown; in the main page's web process a busy
  // main page would hold the beat back and the watchdog would release the ring.
  options.own_web_process = true;
  return options;
}

}  // namespace

Result<Window> ensure_main_window(App& app, bool show) {
  const std::string front = app_authority::effective_front_url();
  auto parsed = url::Url::parse(front);
  if (!parsed) return fail(fmt::format("invalid FRONT_URL: {}", parsed.error()));
  return ensure_main_window_at(app, framework::PageUrl::remote(parsed->href()), show);
}

Result<Window> ensure_main_window_at(App& app, const framework::PageUrl& page, bool show) {
  if (auto existing = app.get_window(kMainLabel)) {
    if (!show) {
      if (auto hidden = existing->hide(); !hidden) return fail(hidden.error());
      return *existing;
    }
    if (auto shown = show_main(*existing); !shown) return fail(shown.error());
    return *existing;
  }
  auto cache =
      required_state<zerka_resources_cache::Runtime>(app, "zerka_resources_cache::Runtime");
  auto handoff = required_state<choice_ring::NavigationHandoffState>(app, "NavigationHandoffState");
  framework::WindowOptions options = main_window_options(app, page);
  options.page_load_handler = [&app, cache, handoff](const framework::PageLoad& load) {
    on_main_page_load(app, load, cache, handoff);
  };
  auto created = app.create_window(std::move(options));
  if (!created) return fail(fmt::format("failed to create main window: {}", created.error()));
  const Window main = *created;
  if (auto styled = corners::apply_main_window_corner_style(main); !styled) {
    print_line(
        fmt::format("[window] failed to apply main-window corner styling: {}", styled.error()));
  }
  if (auto attached = main.on_window_event([&app, main, cache](const WindowEvent& event) {
        on_main_window_event(app, main, cache, event);
      });
      !attached) {
    // Only a window closed in the meantime refuses a handler.
    return fail(attached.error());
  }
  if (show) {
    if (auto shown = show_main(main); !shown) return fail(shown.error());
  }
  return main;
}

void handle_main_window_blur(App& app, const Window& main) {
  auto quit = required_state<tray::TrayRuntime>(app, "TrayRuntime");
  if (quit->quit_state() != tray::QuitState::running) return;
  bool ring_open = true;  // a poisoned session cannot be shown to be idle
  if (auto session = app.state<RingWindowSession>()) {
    if (auto now = session->session()) ring_open = now->phase != RingWindowSession::Phase::idle;
  }
  bool pinned = false;
  bool docked = false;
  {
    auto desktop = required_state<app_lifecycle::DesktopState>(app, "DesktopState");
    auto flags = desktop->lock();
    if (!flags) {
      if (!ring_open) print_line("[window] desktop state poisoned on blur");
      return;
    }
    pinned = (*flags)->pinned;
    docked = (*flags)->docked;
  }
  if (ring_open || pinned) return;
  if (!docked) {
    if (auto hidden = main.hide(); !hidden) {
      print_line(fmt::format("[window] failed to hide main window on blur: {}", hidden.error()));
    }
    return;
  }
  auto nest = app.state<MainWindowNest>();
  Status nested = nest ? nest->nest_main_window(app) : fail("docked mode is not available");
  if (!nested) {
    print_line(fmt::format("[native] failed to nest main window on blur: {}", nested.error()));
  }
}

bool window_is_local_offline(const Window& window) {
  auto text = window.url();
  if (!text) return false;
  auto parsed = url::Url::parse(*text);
  if (!parsed || !app_authority::is_trusted_local_renderer_url(*parsed)) return false;
  constexpr std::string_view kOffline = "/offline.html";
  const std::string_view path = parsed->pathname_view();
  return path.size() >= kOffline.size() && path.substr(path.size() - kOffline.size()) == kOffline;
}

Result<Window> ensure_choice_ring_window(App& app, std::string_view front) {
  if (auto existing = app.get_window(kRingLabel)) return *existing;
  auto session = required_state<RingWindowSession>(app, "RingWindowSession");
  if (auto reset = session->reset_renderer(); !reset) return fail(reset.error());
  session->forget_renderer_ready();
  std::string_view base = front;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const std::string address = fmt::format("{}/local-zerka/choice-ring", base);
  auto parsed = url::Url::parse(address);
  if (!parsed) return fail(fmt::format("invalid Choice Ring URL: {}", parsed.error()));
  framework::WindowOptions options = ring_window_options(parsed->href());
  options.page_load_handler = [&app](const framework::PageLoad& load) {
    on_ring_page_load(app, load);
  };
  auto created = app.create_window(std::move(options));
  if (!created)
    return fail(fmt::format("failed to create Choice Ring window: {}", created.error()));
  const Window ring = *created;
  if (auto all = ring.set_visible_on_all_workspaces(true); !all) {
    return fail(fmt::format("failed to show Choice Ring on every Space: {}", all.error()));
  }
  if (auto attached = ring.on_window_event(
          [&app, ring](const WindowEvent& event) { on_ring_window_event(app, ring, event); });
      !attached) {
    return fail(attached.error());
  }
  return ring;
}

Result<Window> WindowBuilders::ensure_main_window(App& app, bool show) {
  return builders::ensure_main_window(app, show);
}

Result<Window> WindowBuilders::ensure_choice_ring_window(App& app, const std::string& front_url) {
  return builders::ensure_choice_ring_window(app, front_url);
}

Result<Window> WindowBuilders::ensure_main_window_at(App& app, bool show, const std::string& page) {
  return builders::ensure_main_window_at(app, framework::PageUrl::app(page), show);
}

}  // namespace vessa::windowing::builders
