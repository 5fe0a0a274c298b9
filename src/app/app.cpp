#include "app/app.hpp"

#include <cstdio>

#include "process/process.hpp"

namespace vessa::app {

int run(int /*argc*/, char** /*argv*/) {
  process::ignore_sigpipe();
  // The desktop start-up is not wired yet: say so instead of pretending to start.
  std::fputs(
      "kestro-vessa: the shell is not yet assembled; its libraries are built and tested "
      "(make test), but there is no desktop start-up to run yet.\n",
      stderr);
  return 0;
}

}  // namespace vessa::app
