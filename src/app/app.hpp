#pragma once

namespace vessa::app {

// The process entry of the shell. Returns the process exit status.
int run(int argc, char** argv);

}  // namespace vessa::app
