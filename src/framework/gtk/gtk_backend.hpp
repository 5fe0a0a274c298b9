#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "framework/backend.hpp"
#include "framework/gtk/web_context.hpp"

namespace vessa::framework::gtk {

struct GtkBackendOptions {
  std::string identifier;         // the application's identifier: instance socket, autostart entry
  std::string product_name;       // notification sender, autostart entry name
  std::vector<std::string> args;  // the process arguments, program path first (deep links)
  // None: the system's trust and WebKit's own proxy choice, as the shipped shell runs.
  std::optional<WebTrust> web_trust = std::nullopt;
};

// The real desktop backend: GTK 3 windows holding WebKitGTK web views, and the desktop services
// of a Linux session. Fails when GTK cannot open a display.
Result<std::unique_ptr<Backend>> make_gtk_backend(GtkBackendOptions options);

}  // namespace vessa::framework::gtk
