#pragma once

// The run events of the event loop and what a restart starts again.

#include <string>
#include <vector>

#include "framework/app.hpp"

namespace vessa::app {

// The run-event callback: every event goes to the tray's handler, which acts on exit requests
// and dock reopens only.
void handle_run_event(framework::App& app, const framework::RunEvent& event);

// What a restart starts the executable with: this process's arguments after the program path,
// less those that asked for something this launch already did. "--autostart" (whole argument)
// would keep a relaunched shell hidden; "--displayZerkaEvent=", "--openZerkaPanelRequest=",
// "--kestro-velopack-target-version=", "--kestro-user-data-dir=" and
// "--kestro-migration-token=" (by prefix) would deliver their item, panel request, update
// evidence or migration hand-over a second time.
std::vector<std::string> relaunch_arguments(const std::vector<std::string>& process_args);

}  // namespace vessa::app
