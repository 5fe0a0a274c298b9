// The bare `kestro-vessa` start-up for the start-up benchmark: `app::run` over `main_options`
// (the GTK backend, the compiled settings, no extra trust), with a watcher of its windows
// installed as the backend is made. Each window shown and each page a window finished loading is
// printed as "startup_shell_host: shown|loaded LABEL URL".
#include <cstdio>

#include "app/options.hpp"
#include "local/window_record.hpp"

namespace local = vessa::test::local;

int main(int argc, char** argv) {
  local::WindowRecord record;
  auto options = vessa::app::main_options(argc, argv);
  options.backend = [make = options.backend, &record]() {
    auto made = make();
    if (made) {
      record.install();
      record.on_step([](const local::WindowStep& step) {
        std::printf("startup_shell_host: %s\n", local::to_string(step).c_str());
        std::fflush(stdout);
      });
    }
    return made;
  };
  return vessa::app::run(options);
}
