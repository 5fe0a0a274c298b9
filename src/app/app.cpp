#include "app/app.hpp"

#include <cstdio>

#include "desktop_runtime/desktop_runtime.hpp"
#include "process/process.hpp"

namespace vessa::app {

int run(int argc, char** argv) {
  process::ignore_sigpipe();
  // What `launched_from_autostart` and the relaunch read later: the arguments given to `main`.
  desktop_runtime::record_process_arguments(argc, argv);
  // The desktop start-up is not wired yet: say so instead of pretending to start.
  std::fputs(
      "kestro-vessa: the shell is not yet assembled; its libraries are built and tested "
      "(make test), but there is no desktop start-up to run yet.\n",
      stderr);
  return 0;
}

}  // namespace vessa::app
