#pragma once

// Which window comes forward when something asks for the app, the hand-over from the
// announcement and quest-unlock windows to the main window and the Choice Ring, and the opening
// of the Accessibility settings. Every reveal first releases the Choice Ring.

#include <optional>
#include <string>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "native/platform.hpp"

namespace vessa::app_lifecycle {

class ChoiceRingController;
using NativePlatform = native::NativePlatform;

// The first window of this order that exists is the one brought forward (visibility is not
// asked).
inline constexpr const char* kFocusOrder[] = {
    "migration-setup", "onboarding", "announcement", "quest-unlock",
    "resource-splash", "splash",     "main"};

// Releases the ring ("main-window-reveal"); before the runtime resources are ready it brings the
// resource splash or the splash forward instead. Error: "main Vessa window is not available".
Status show_main_window(framework::App& app);

// Releases the ring ("existing-window-focus") and brings the first window of the focus order
// forward; answers its label, or none when no such window exists.
Result<std::optional<std::string>> focus_existing_window(framework::App& app);

// Ends an announcement or quest-unlock window: ensures the main window (shown unless
// `open_ring`), hides and closes the launcher window, opens the ring gate, and with `open_ring`
// opens the ring. Error: "launcher command came from an unexpected window".
Status finish_launcher_window(framework::App& app, const std::string& calling_label, bool open_ring,
                              ChoiceRingController& ring, NativePlatform& platform);

// Opens the ring at the cursor; on failure shows and focuses "main" (when there is one) and
// answers the failure.
Status open_ring_after_launcher(framework::App& app, ChoiceRingController& ring,
                                NativePlatform& platform);

// Lowers an always-on-top window until it is next focused (a handler attached to the window
// raises it again once), then starts the settings opener ("/usr/bin/open", a setting of
// system_tools) without waiting. Error: "failed to open Accessibility settings: {}".
Status open_accessibility_settings_for_window(framework::App& app, const framework::Window& window);

// The ring release every reveal starts with; no ring subsystem registered, no ring to release.
void release_ring(framework::App& app, std::string_view reason);

}  // namespace vessa::app_lifecycle
