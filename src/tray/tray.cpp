#include "tray/tray.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "app_lifecycle/seams.hpp"
#include "base/executable.hpp"
#include "splash/splash.hpp"

namespace vessa::tray {
namespace {

using framework::App;

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

void release_ring(App& app, std::string_view reason) {
  if (auto ring = app.state<app_lifecycle::ChoiceRingController>()) {
    ring->emergency_release_ring(app, reason);
  }
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The icon's bytes, or empty for the default window icon: a file that cannot be read or is no
// PNG image gives the fallback without a report.
std::string read_icon(const std::filesystem::path& directory) {
  std::ifstream in(directory / kIconFile, std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static constexpr std::array<unsigned char, 8> kPngSignature = {0x89, 'P',  'N',  'G',
                                                                 '\r', '\n', 0x1a, '\n'};
  if (bytes.size() <= kPngSignature.size() ||
      !std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin(),
                  [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); })) {
    return {};
  }
  return bytes;
}

Status show_and_focus(const framework::Window& window) {
  if (auto shown = window.show(); !shown) return shown;
  return window.focus();
}

std::shared_ptr<TrayRuntime> runtime(App& app) {
  auto tray = app.state<TrayRuntime>();
  if (!tray) {
    // Registered before any road here can run: its absence is a fault of the start-up order.
    throw std::logic_error("state() called before manage() for TrayRuntime");
  }
  return tray;
}

// The stop job of a quit or a restart: stop the services, store 3 whatever came of it, then let
// the process end or restart.
void start_stop_job(App& app, const std::shared_ptr<TrayRuntime>& tray, bool restart) {
  // The handle is dropped: nothing waits for the job.
  (void)app.executor().spawn_blocking([&app, tray, restart] {
    // The restart is decided before state 3 lets exits through: an exit the system asks for
    // before the job's own request still relaunches.
    if (restart) app.mark_restart();
    if (auto stopped = tray->stop_services(app); !stopped) {
      print_line(fmt::format("[tray] failed to stop services before {}: {}",
                             restart ? "restart" : "exit", stopped.error()));
    }
    tray->mark_ready();
    if (restart) {
      app.request_restart();
    } else {
      app.exit(0);
    }
  });
}

void handle_exit_request(App& app, const framework::RunEvent& event) {
  auto tray = runtime(app);
  if (tray->advance(QuitState::running, QuitState::quitting)) begin_quit(app);
  for (;;) {
    const QuitState state = tray->quit_state();
    if (state == QuitState::stopping) {
      event.prevent_exit();  // the running stop job ends the process itself
      return;
    }
    if (state == QuitState::ready) return;
    if (tray->advance(state, QuitState::stopping)) {
      event.prevent_exit();
      start_stop_job(app, tray, false);
      return;
    }
  }
}

}  // namespace

TrayRuntime::TrayRuntime(StopServices stop) : stop_(std::move(stop)) {}

bool TrayRuntime::advance(QuitState from, QuitState to) {
  auto expected = static_cast<std::uint8_t>(from);
  return state_.compare_exchange_strong(expected, static_cast<std::uint8_t>(to));
}

Status TrayRuntime::stop_services(App& app) const {
  if (stop_) return stop_(app);
  auto shared = app.state<services::SharedSupervisor>();
  if (!shared) return fail("state() called before manage() for ServiceSupervisor");
  return stop_services_for_exit(*shared);
}

std::string toggle_label(std::string_view accelerator) {
  std::string text = replace_all(std::string(accelerator), "CommandOrControl", "Cmd/Ctrl");
  text = replace_all(std::move(text), "Command", "Cmd");
  text = replace_all(std::move(text), "Control", "Ctrl");
  return fmt::format("Show/Hide ({})", text);
}

Status setup(App& app, std::string_view accelerator) {
  framework::TrayOptions options;
  options.id = std::string(kTrayId);
  options.tooltip = std::string(kTooltip);
  options.show_menu_on_left_click = false;
  options.menu = {{"tray-toggle", toggle_label(accelerator)},
                  {"tray-settings", "Settings"},
                  {"", "", true, true},
                  {"tray-quit", "Quit"}};
  options.on_menu_event = [&app](const std::string& id) { handle_action(app, id); };
  options.on_icon_event = [&app](const framework::TrayIconEvent& event) {
    // A press does nothing until it is released; double clicks and moves are not clicks.
    if (event.kind == framework::TrayIconEventKind::click &&
        event.button == framework::TrayButton::left &&
        event.state == framework::TrayButtonState::released) {
      handle_action(app, "tray-toggle");
    }
  };
  auto program = base::executable_path();
  if (!program) return fail(program.error());
  options.icon_png = read_icon(program->parent_path());
  if (auto made = app.set_tray(options); !made) {
    // A desktop session may have no status-notifier host: the shell runs on without a tray.
    print_line(fmt::format("[tray] failed to create tray icon: {}", made.error()));
  }
  return ok();
}

void handle_action(App& app, std::string_view id) {
  Status result = ok();
  if (id == "tray-quit") {
    request_quit(app);
  } else if (id == "tray-toggle") {
    result = focus_launcher_or_toggle_main(app);
  } else if (id == "tray-settings") {
    release_ring(app, "tray-settings");
    if (auto main = app.get_window("main")) {
      result = show_and_focus(*main);
      if (result) result = app.emit("navigation:onNavigateToUrl", "/local-zerka/settings");
    } else {
      result = focus_launcher_or_toggle_main(app);
    }
  }
  if (!result) print_line(fmt::format("[tray] action {} failed: {}", id, result.error()));
}

Status focus_launcher_or_toggle_main(App& app) {
  release_ring(app, "tray-toggle");
  // Existence is what counts for the start-up windows, not whether they are visible.
  for (const char* label : {"onboarding", "announcement", "quest-unlock"}) {
    if (auto window = app.get_window(label)) return show_and_focus(*window);
  }
  if (auto resource = app.get_window("resource-splash")) {
    return splash::present_resource_window(*resource);
  }
  if (auto splash_window = app.get_window("splash")) return show_and_focus(*splash_window);
  auto main = app.get_window("main");
  if (!main) return ok();
  auto visible = main->is_visible();
  if (!visible) return fail(visible.error());
  if (*visible) return main->hide();
  if (auto shown = show_and_focus(*main); !shown) return shown;
  return app.emit("electron:window-shown", {{"source", "tray"}});
}

void request_quit(App& app) {
  if (!runtime(app)->advance(QuitState::running, QuitState::quitting)) return;
  begin_quit(app);
  app.exit(0);
}

void request_restart(App& app) {
  auto tray = runtime(app);
  if (!tray->advance(QuitState::running, QuitState::stopping)) return;
  begin_quit(app);
  start_stop_job(app, tray, true);
}

void begin_quit(App& app) {
  // As an exit that goes through does: a launch from now on becomes the primary of its own
  // process. The instance is the loop thread's.
  auto stop_taking_launches = [&app] {
    if (auto* instance = app.services().single_instance) instance->release();
  };
  if (app.on_loop_thread())
    stop_taking_launches();
  else
    app.post(stop_taking_launches);
  hide_windows_for_quit(app);
}

void hide_windows_for_quit(App& app) {
  auto platform = app.state<app_lifecycle::NativePlatform>();
  if (platform) platform->set_ring_trigger_gate(false);
  release_ring(app, "application-exit");
  for (const auto& label : app.window_labels()) {
    auto window = app.get_window(label);
    if (!window) continue;
    if (auto hidden = window->hide(); !hidden) {
      print_line(
          fmt::format("[tray] failed to hide {} WebView before exit: {}", label, hidden.error()));
    }
  }
  if (platform) {
    platform->cancel_docked_animation();
    if (auto restored = platform->restore_docked_icon(); !restored) {
      print_line(fmt::format("[tray] failed to hide the Dock companion before exit: {}",
                             restored.error()));
    }
  }
}

void handle_run_event(App& app, const framework::RunEvent& event) {
  if (event.kind == framework::RunEventKind::exit_requested) {
    handle_exit_request(app, event);
  } else if (event.kind == framework::RunEventKind::reopen) {
    auto ring = app.state<app_lifecycle::ChoiceRingController>();
    Status opened = ring ? ring->activate_ring_or_show_main_window(app, "dock")
                         : Status(fail("the Choice Ring is not available"));
    if (!opened) print_line(fmt::format("[dock] failed to open Kestro: {}", opened.error()));
  }
}

Status stop_services_for_exit(services::SharedSupervisor& shared, std::chrono::milliseconds wait) {
  auto stop = [&shared](const services::SharedSupervisor::Guard& guard) {
    if (shared.is_poisoned()) {
      print_line("[tray] recovering poisoned service supervisor during exit");
    }
    return guard->stop_all();
  };
  if (auto guard = shared.try_lock_for(std::chrono::milliseconds(0))) return stop(*guard);
  // A start in progress holds it (the required services right after start-up): the stop comes
  // after it, so the services it starts do not outlive the shell's own stop.
  print_line("[tray] service supervisor busy; waiting for it before exit");
  if (auto guard = shared.try_lock_for(wait)) return stop(*guard);
  print_line("[tray] service supervisor busy; relying on parent lifetime for exit");
  return ok();
}

}  // namespace vessa::tray
