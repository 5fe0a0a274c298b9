#pragma once

// The built-in splash page as the GTK tests read it: its step line and whether it shows the error
// look.

#include <optional>

#include "framework/conformance/gtk_harness.hpp"
#include "splash/splash.hpp"

namespace vessa::test::conformance {

// Opens the splash and waits until its page has loaded.
inline bool open_splash_page(App& app, GtkHarness& harness) {
  return splash::create(app) && harness.wait_page("splash", page_url("splash.html"));
}

// [step text, error look] as the page shows them.
inline std::optional<json> splash_step(GtkHarness& harness) {
  return harness.page_value("splash",
                            "[document.getElementById('step').textContent, "
                            "document.body.classList.contains('error')]");
}

}  // namespace vessa::test::conformance
