#pragma once

// The two start-up windows: the splash ("splash", the built-in splash.html with one line of
// progress text) and the resource splash ("resource-splash", the front's preparing page, built
// hidden and presented on request). Each exists at most once; whoever finds a window of the label
// uses it.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"

namespace vessa::splash {

enum class SplashStatus { Loading, Error };

// "loading" or "error".
std::string_view status_text(SplashStatus status);

// The script that writes one step into the splash page.
std::string update_script(std::string_view step, SplashStatus status);

// The existing splash unchanged, or a new one. Error: "failed to create splash window: {}".
Result<framework::Window> create(framework::App& app);
// Gets or creates the splash, shows it ("failed to show startup splash: {}") and focuses it (a
// failed focus is ignored).
Status show(framework::App& app);
// Writes a step into the splash page; no splash, no effect. A failed evaluation prints
// "[startup] failed to update splash: {}\n".
void update(framework::App& app, std::string_view step, SplashStatus status);
// Hides (best effort) and closes the splash; a failed close prints
// "[startup] failed to close splash: {}\n".
void close(framework::App& app);

// The resource splash URL: the front's path without trailing slashes, then "/preparing", and the
// query pair "kestro-renderer=resources" after any query the front has. Error: "invalid resource
// splash URL: {}".
Result<std::string> resource_splash_url(std::string_view front_url);

// The existing resource splash (presented or hidden as `present` says; its URL unchanged), or a
// new hidden one, presented when `present` is set. Errors: the URL's, "failed to create resource
// splash window: {}", "launcher window services are not available", the presentation's.
Result<framework::Window> create_resource(framework::App& app, std::string_view front_url,
                                          bool present);
// Shows, un-minimises when minimised, focuses, and logs "resource_splash.presented".
Status present_resource_window(const framework::Window& window);
// Hides (best effort) and closes the resource splash; a failed close prints
// "[startup] failed to close resource splash: {}\n".
void close_resource(framework::App& app);

// The resource splash's page-load handler: logs "resource_splash.page_load_started" or
// "resource_splash.page_load_finished". `create_resource` gives it to the window it builds.
void handle_page_load(const std::string& label, framework::LoadStage stage);

}  // namespace vessa::splash
