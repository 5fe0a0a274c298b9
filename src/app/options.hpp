#pragma once

// What one start-up of the shell is made of: the desktop backend and the settings every
// subsystem reads. `main` passes the GTK backend and the compiled settings; tests run the very
// same start-up in-process with the sim backend and their own settings. Nothing in the
// environment, the arguments or a file changes these: extra network trust (a CA file, a host
// mapping) comes only from this record.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "build_config/build_config.hpp"
#include "framework/backend.hpp"
#include "net/net.hpp"
#include "resources/resources.hpp"
#include "system_tools/system_tools.hpp"

namespace vessa::app {

inline constexpr std::chrono::milliseconds kExitJobBound{10000};

struct Options {
  // Makes the desktop backend once the pre-framework steps are done; its error ends the
  // start-up like a failed build.
  std::function<Result<std::unique_ptr<framework::Backend>>()> backend;
  // The backend is the GTK one (main: true): setup then serves the page's clipboard with GTK's
  // and the native platform with the X11 desktop, else with the simulated one.
  bool gtk = false;
  build_config::BuildSettings build = build_config::compiled_settings();
  resources::Settings resources = resources::compiled_settings();
  net::Settings net;                 // main: none (no extra CA, no host mapping)
  system_tools::Paths system_tools;  // main: the Linux paths (open = /usr/bin/xdg-open)
  std::vector<std::string> args;     // program path first
  // How long the process waits, once its loop has ended, for the jobs still running (queued ones
  // are cancelled); past it the process ends without them. By then the single instance, the
  // external-app socket and the runtime directory lock are given up, so the wait holds back no
  // launch or relaunch.
  std::chrono::milliseconds exit_job_bound{kExitJobBound};
  // How long a start waits for the runtime directory lock that another shell holds (main: 5 s).
  std::chrono::milliseconds runtime_lock_wait{5000};
};

// The GTK backend for these process arguments (program path first).
std::function<Result<std::unique_ptr<framework::Backend>>()> gtk_backend(
    std::vector<std::string> args);

// The record `main` runs: the GTK backend, the compiled build and resource settings, no extra
// network trust, the platform's tools with "open" at /usr/bin/xdg-open, and `argv` as it came.
Options main_options(int argc, const char* const* argv);

// The whole start-up and the event loop; answers the process status (0 after a quit or when
// another instance took this launch's arguments, 1 or 101 for the start-up's failures).
int run(const Options& options);
// `run(main_options(argc, argv))`.
int run(int argc, char** argv);

}  // namespace vessa::app
