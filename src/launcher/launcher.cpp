/*
 * Picks the launcher window to open at startup from the migration check and the stored state, and
 * builds launcher windows on request. The show functions settle an address and pass it to
 * build_window, which replaces the window under that label, sizes it from the primary monitor and
 * hooks up its destroyed event. That event ends the application when no "main" window exists.
 * WindowServices must be in the application's state before a window is built, because the monitor
 * look-up and the preload script come from there.
 */
#include "launcher/launcher.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "bridge/user_agent.hpp"
#include "build_config/build_config.hpp"
#include "url/url.hpp"

namespace vessa::launcher {
namespace {

constexpr std::uint32_t kLauncherBackground = 0x000000FF;
// In logical pixels: the floor of the starting size and the minimum size of the resizable styles,
// so those never start below their own minimum.
constexpr double kMinimumSide = 320;

// The debug format quotes and escapes the value, so a control character in an address cannot break
// the log line.
std::string content_debug_text(const framework::PageUrl& content) {
  return content.kind == framework::PageUrl::Kind::remote
             ? fmt::format("Remote({:?})", content.value)
             : fmt::format("App({:?})", content.value);
}

// The URL Standard's path percent-encode set, plus "/", "%" and "\" so that the identifier stays
// one segment whatever it holds.
bool encode_in_segment(unsigned char c) {
  // Bytes of multi-byte UTF-8 characters are all 0x80 or above, so they are encoded one by one:
  // "é" (C3 A9) becomes "%C3%A9".
  if (c < 0x20 || c >= 0x7F) return true;
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
    case '/':
    case '%':
    case '\\':
      return true;
    default:
      return false;
  }
}

}  // namespace

// The environment wins over the build's own setting, and the staging address is the last resort. A
// value that is not valid UTF-8 is passed over without an error; whether the text parses as a URL
// is found out only in route_url.
std::string front_url() {
  if (auto value = base::env::get("FRONT_URL"); value && base::utf8::is_valid(*value)) {
    return *value;
  }
  const auto& build = build_config::compiled_settings();
  return build.front_url ? *build.front_url : build.canonical_staging_front_url;
}

// Only these labels get the exit check in handle_window_event; a launcher window under another
// label could be destroyed without ending the application.
bool is_launcher_label(std::string_view label) {
  return label == "onboarding" || label == "migration-setup" || label == "announcement" ||
         label == "quest-unlock";
}

// The migration answer comes before the stored flags. With no migration due, an "onboarded" user
// without "ringOnboarded" gets the announcement until it is recorded as seen, then the main
// window.
LauncherKind startup_launcher(const MigrationCheck& migration_setup_required) {
  Result<bool> required = migration_setup_required
                              ? migration_setup_required()
                              : Result<bool>(fail("migration state is not available"));
  // An unknown answer counts as a required migration, so neither a failed check nor an absent
  // callback can lead on to the main window.
  if (!required) {
    std::fputs(
        fmt::format("[migration-setup] cannot read durable state: {}\n", required.error()).c_str(),
        stderr);
    return LauncherKind::MigrationSetup;
  }
  if (*required) return LauncherKind::MigrationSetup;
  const auto document = read_state();
  if (!flag_set(document, "onboarded")) return LauncherKind::Onboarding;
  if (flag_set(document, "ringOnboarded")) return LauncherKind::Main;
  if (announcement_seen(document, kRingMigrationAnnouncement)) return LauncherKind::Main;
  return LauncherKind::Announcement;
}

// The monitor callback keeps a plain pointer to the application, which must therefore outlive the
// returned services.
WindowServices framework_window_services(
    framework::App& app,
    std::function<std::string(std::string_view mode)> preload_bridge_for_mode) {
  WindowServices services;
  framework::App* application = &app;
  services.primary_monitor = [application] { return application->primary_monitor(); };
  services.preload_bridge_for_mode = std::move(preload_bridge_for_mode);
  return services;
}

// Takes 80% of the logical work area, capped at 1000 by 800, then applies the floor. A 1920 by
// 1040 work area at scale 2 is 960 by 520 logical, giving 768 by 416. The floor comes last, so on
// a very small screen the window may exceed the work area.
std::pair<double, double> initial_inner_size(const std::optional<Monitor>& monitor) {
  if (!monitor) return {1000, 800};
  // A zero or negative scale would give an infinite or negative size, so it is treated as 1.
  const double scale = monitor->scale_factor > 0 ? monitor->scale_factor : 1;
  double width = std::min(monitor->work_width / scale * 0.8, 1000.0);
  double height = std::min(monitor->work_height / scale * 0.8, 800.0);
  return {std::max(width, kMinimumSide), std::max(height, kMinimumSide)};
}

// Having no window under the label is success, so callers can close without looking first.
Status close_launcher(framework::App& app, const std::string& label) {
  auto window = app.get_window(label);
  if (!window) return {};
  auto closed = window->close();
  // Gone between the look-up and the request: nothing left to close.
  if (!closed && !app.get_window(label)) return {};
  return closed;
}

Result<framework::Window> build_window(framework::App& app, const std::string& label,
                                       const std::string& title, const framework::PageUrl& content,
                                       std::string_view preload_mode, LauncherWindowStyle style) {
  // The old window is closed before anything else is checked, so a later error does not bring it
  // back.
  if (auto closed = close_launcher(app, label); !closed) return fail(closed.error());
  auto services = app.state<WindowServices>();
  if (!services || !services->primary_monitor || !services->preload_bridge_for_mode) {
    return fail("launcher window services are not available");
  }
  auto monitor = services->primary_monitor();
  // A failed look-up stops here, while a successful one that found no monitor goes on with the
  // fixed 1000 by 800.
  if (!monitor) return fail(monitor.error());
  const auto [width, height] = initial_inner_size(*monitor);

  framework::WindowOptions options;
  options.label = label;
  options.title = title;
  options.url = content;
  options.width = width;
  options.height = height;
  options.centered = true;
  options.background_rgba = kLauncherBackground;
  // Script and user agent follow the preload mode, not the label, so windows with different labels
  // can share one mode.
  options.initialization_script = services->preload_bridge_for_mode(preload_mode);
  options.user_agent = bridge::renderer_user_agent(preload_mode);
  switch (style) {
    case LauncherWindowStyle::Floating:
      options.resizable = false;
      options.minimizable = false;
      options.maximizable = false;
      options.decorations = false;
      options.always_on_top = true;
      options.max_size = std::make_pair(width, height);
      break;
    case LauncherWindowStyle::Decorated:
      options.resizable = true;
      options.decorations = true;
      options.min_size = std::make_pair(kMinimumSide, kMinimumSide);
      break;
    case LauncherWindowStyle::Frameless:
      options.resizable = true;
      options.decorations = false;
      options.min_size = std::make_pair(kMinimumSide, kMinimumSide);
      break;
  }
  std::fputs(
      fmt::format("[launcher] creating {} from {}\n", label, content_debug_text(content)).c_str(),
      stderr);
  auto window = app.create_window(std::move(options));
  if (!window) return fail(fmt::format("failed to create {} window: {}", label, window.error()));
  // The handler goes with this window: a window rebuilt under the label gets its own, so one
  // destroyed event is never handled twice. A window gone already has had its destroyed event.
  (void)window->on_window_event(
      [&app](const framework::WindowEvent& event) { handle_window_event(app, event); });
  return window;
}

// The main window must exist before the launcher leading to it is destroyed, or the application
// exits with code 0.
void handle_window_event(framework::App& app, const framework::WindowEvent& event) {
  if (event.kind != framework::WindowEventKind::destroyed || !is_launcher_label(event.label)) {
    return;
  }
  const bool main_present = app.get_window("main").has_value();
  std::fputs(
      fmt::format("[launcher] {} window destroyed (main present: {})\n", event.label, main_present)
          .c_str(),
      stderr);
  if (!main_present) app.exit(0);
}

Result<framework::Window> show_announcement(framework::App& app, std::string_view front,
                                            std::string_view route, bool quest) {
  // build_window closes only its own label, so both are closed here to keep an announcement and a
  // quest unlock from standing side by side.
  if (auto closed = close_launcher(app, "announcement"); !closed) return fail(closed.error());
  if (auto closed = close_launcher(app, "quest-unlock"); !closed) return fail(closed.error());
  auto url = route_url(front, route);
  if (!url) return fail(url.error());
  return build_window(app, quest ? "quest-unlock" : "announcement",
                      quest ? "Kestro Quest Unlock" : "Kestro Announcement",
                      framework::PageUrl::remote(*url), "announcement",
                      LauncherWindowStyle::Floating);
}

Result<framework::Window> show_offline_announcement(framework::App& app) {
  // The "announcement" label is left to build_window, which closes it before creating the new
  // window.
  if (auto closed = close_launcher(app, "quest-unlock"); !closed) return fail(closed.error());
  return build_window(app, "announcement", "Kestro", framework::PageUrl::app("offline.html"),
                      "announcement", LauncherWindowStyle::Decorated);
}

// The migration preview is a fixed route joined to the front address, whereas onboarding needs a
// complete address from the caller and ignores the front one.
Result<framework::Window> show_dev_setup_preview(framework::App& app, std::string_view front,
                                                 const std::optional<std::string>& onboarding_url,
                                                 std::string_view setup) {
  if (setup == "migration-setup") {
    auto url = route_url(front, "/migration-setup?kestro-setup-preview=quick-action");
    if (!url) return fail(url.error());
    return build_window(app, "migration-setup", "Kestro Migration Setup",
                        framework::PageUrl::remote(*url), "migration-setup",
                        LauncherWindowStyle::Frameless);
  }
  if (setup == "onboarding") {
    if (!onboarding_url) return fail("onboarding development preview URL is unavailable");
    auto url = url::Url::parse(*onboarding_url);
    if (!url)
      return fail(fmt::format("invalid onboarding development preview URL: {}", url.error()));
    return build_window(app, "onboarding", "Kestro Onboarding",
                        framework::PageUrl::remote(url->href()), "onboarding",
                        LauncherWindowStyle::Frameless);
  }
  return fail("unsupported development setup preview");
}

// Leading slashes are removed so that the route resolves relative to the front address's path:
// "/x" on a base path "/app/" gives "/app/x", but on "/app" it gives "/x", as the last segment is
// replaced.
Result<std::string> route_url(std::string_view front, std::string_view route) {
  auto base = url::Url::parse(front);
  if (!base) return fail(fmt::format("invalid launcher FRONT_URL: {}", base.error()));
  while (!route.empty() && route.front() == '/') route.remove_prefix(1);
  auto joined = base->join(route);
  if (!joined) return fail(fmt::format("invalid launcher route: {}", joined.error()));
  return joined->href();
}

// The limit is 256 bytes after trimming and before encoding, which can triple the length. The id
// "a/b c" ends up as the single segment "a%2Fb%20c".
Result<std::string> safe_celebration_route(std::string_view celebration_id) {
  const std::string_view id = base::strings::trim(celebration_id);
  if (id.empty() || id.size() > 256) {
    return fail("questUnlock.show requires a bounded celebrationId");
  }
  std::string route = "/announcement/quest-unlock";
  std::string segment;
  for (char c : id) {
    // URL parsing drops these three characters anyway; removing them first lets the dot check
    // below see the final segment, as when a tab sits between two dots.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    const auto byte = static_cast<unsigned char>(c);
    if (encode_in_segment(byte)) {
      segment += fmt::format("%{:02X}", byte);
    } else {
      segment += c;
    }
  }
  // Dots are not encoded, and joining would resolve such a segment away, with ".." climbing out of
  // the quest route, so the route is returned without an id.
  if (segment == "." || segment == "..") return route;
  return route + "/" + segment;
}

}  // namespace vessa::launcher
