/*
 * Builds and drives the two start-up windows, finding each by its label on every call instead of
 * keeping a handle. The splash gets its progress as a script evaluated in its page, while the
 * resource splash loads a page below the front's URL and stays hidden until it is presented.
 * Creating and showing report errors to the caller; updating and closing only print them, so a
 * failure there does not hold up the start. The resource splash also logs its presentation and
 * page loads as events.
 */
#include "splash/splash.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge/user_agent.hpp"
#include "launcher/launcher.hpp"
#include "observability/event_log.hpp"
#include "url/url.hpp"

namespace vessa::splash {
namespace {

constexpr const char* kProcess = "vessa";

// Adds no line break, so callers end their text with one. The text is written as it is, and a
// percent sign in an error message has no effect.
void print(const std::string& line) {
  std::fputs(line.c_str(), stderr);
}

// The form encoding of a query name or value (application/x-www-form-urlencoded).
std::string form_encode(std::string_view text) {
  std::string out;
  // Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: "é" gives
  // %C3%A9. The unsigned cast keeps bytes above 127 from turning negative in the comparisons and
  // the hex output.
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

}  // namespace

std::string_view status_text(SplashStatus status) {
  return status == SplashStatus::Error ? "error" : "loading";
}

// Each value is dumped as JSON, so quotes and line breaks in a step stay inside its string
// literal: a step of say "hi" arrives as "say \"hi\"". The step must be valid UTF-8, because
// dump() throws on anything else.
std::string update_script(std::string_view step, SplashStatus status) {
  // Keys in this order: step, then status.
  const std::string payload =
      fmt::format(R"({{"step":{},"status":{}}})", nlohmann::json(std::string(step)).dump(),
                  nlohmann::json(std::string(status_text(status))).dump());
  // The check before the call makes the script do nothing while the page has not defined the
  // function; that step is dropped, not queued.
  return fmt::format("globalThis.updateSplashStep && globalThis.updateSplashStep({})", payload);
}

Result<framework::Window> create(framework::App& app) {
  if (auto existing = app.get_window("splash")) return *existing;
  framework::WindowOptions options;
  options.label = "splash";
  options.title = "Kestro";
  options.url = framework::PageUrl::app("splash.html");
  options.width = 360;
  options.height = 360;
  options.decorations = false;
  options.resizable = false;
  options.minimizable = false;
  options.maximizable = false;
  options.centered = true;
  options.always_on_top = true;
  options.background_rgba = 0x080808FF;
  auto window = app.create_window(std::move(options));
  if (!window) return fail(fmt::format("failed to create splash window: {}", window.error()));
  return window;
}

Status show(framework::App& app) {
  auto window = create(app);
  if (!window) return fail(window.error());
  if (auto shown = window->show(); !shown) {
    return fail(fmt::format("failed to show startup splash: {}", shown.error()));
  }
  (void)window->focus();  // focusing the splash is best effort
  return {};
}

// Never creates the window, so a late step cannot bring back a splash that was closed.
void update(framework::App& app, std::string_view step, SplashStatus status) {
  auto window = app.get_window("splash");
  if (!window) return;
  if (auto evaluated = window->eval(update_script(step, status)); !evaluated) {
    print(fmt::format("[startup] failed to update splash: {}\n", evaluated.error()));
  }
}

void close(framework::App& app) {
  auto window = app.get_window("splash");
  if (!window) return;
  (void)window->hide();  // hiding before the close is best effort
  if (auto closed = window->close(); !closed) {
    print(fmt::format("[startup] failed to close splash: {}\n", closed.error()));
  }
}

// For example, "/app/?a=1" becomes "/app/preparing?a=1&kestro-renderer=resources". A bare "/" is
// stripped to an empty path and gives "/preparing", without a double slash.
Result<std::string> resource_splash_url(std::string_view front_url) {
  auto url = url::Url::parse(front_url);
  if (!url) return fail(fmt::format("invalid resource splash URL: {}", url.error()));
  std::string path = url->pathname();
  while (!path.empty() && path.back() == '/') path.pop_back();
  url->set_pathname(path + "/preparing");
  const std::string pair = form_encode("kestro-renderer") + "=" + form_encode("resources");
  auto query = url->query_view();
  // The new query is built as a string of its own before set_search replaces the one it was read
  // from. An empty query counts as none, so no stray "&" leads the pair.
  url->set_search(query && !query->empty() ? std::string(*query) + "&" + pair : pair);
  return url->href();
}

Status present_resource_window(const framework::Window& window) {
  auto minimized = window.is_minimized();
  // Read before the window is shown, so the event records the state the request found. A failed
  // query counts as not minimised, and the presentation goes on.
  const bool was_minimized = minimized && *minimized;
  if (auto shown = window.show(); !shown) return shown;
  if (was_minimized) {
    if (auto restored = window.set_minimized(false); !restored) return restored;
  }
  // Unlike in show(), a failed focus is an error here, so the event is logged only when every step
  // succeeded.
  if (auto focused = window.focus(); !focused) return focused;
  observability::log_event("INFO", kProcess, "resource_splash.presented",
                           {{"wasMinimized", was_minimized}});
  return {};
}

Result<framework::Window> create_resource(framework::App& app, std::string_view front_url,
                                          bool present) {
  // An existing window is reused before front_url is even parsed, so a bad URL matters only when a
  // window has to be built.
  if (auto existing = app.get_window("resource-splash")) {
    auto done = present ? present_resource_window(*existing) : existing->hide();
    if (!done) return fail(done.error());
    return *existing;
  }
  auto url = resource_splash_url(front_url);
  if (!url) return fail(url.error());
  auto services = app.state<launcher::WindowServices>();
  // Both the services and their callback must be present, because the callback supplies the
  // window's initialization script below.
  if (!services || !services->preload_bridge_for_mode) {
    return fail("launcher window services are not available");
  }
  framework::WindowOptions options;
  options.label = "resource-splash";
  options.title = "Preparing Kestro";
  options.url = framework::PageUrl::remote(*url);
  options.width = 480;
  options.height = 480;
  options.decorations = false;
  options.resizable = false;
  options.maximizable = false;  // it may be minimised: it is presented again on request
  options.centered = true;
  // Starts hidden and without focus, so a caller can load the page ahead of time;
  // present_resource_window brings it up.
  options.visible = false;
  options.focused = false;
  options.background_rgba = 0x09090BFF;
  options.user_agent = bridge::renderer_user_agent("resources");
  options.initialization_script = services->preload_bridge_for_mode("resources");
  // The window hears its own page loads from the first one on, whoever created it.
  options.page_load_handler = [](const framework::PageLoad& load) {
    handle_page_load(load.label, load.stage);
  };
  auto window = app.create_window(std::move(options));
  if (!window) {
    return fail(fmt::format("failed to create resource splash window: {}", window.error()));
  }
  if (present) {
    if (auto presented = present_resource_window(*window); !presented) {
      return fail(presented.error());
    }
  }
  return window;
}

void close_resource(framework::App& app) {
  auto window = app.get_window("resource-splash");
  if (!window) return;
  (void)window->hide();  // hiding before the close is best effort
  if (auto closed = window->close(); !closed) {
    print(fmt::format("[startup] failed to close resource splash: {}\n", closed.error()));
  }
}

// Events for other labels are ignored, and every stage other than started is logged as finished.
void handle_page_load(const std::string& label, framework::LoadStage stage) {
  if (label != "resource-splash") return;
  observability::log_event("INFO", kProcess,
                           stage == framework::LoadStage::started
                               ? "resource_splash.page_load_started"
                               : "resource_splash.page_load_finished",
                           nlohmann::json::object());
}

}  // namespace vessa::splash
