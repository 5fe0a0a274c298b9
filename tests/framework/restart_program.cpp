// Appends one line per run to the file named by its first argument; on the first run (file
// empty) it asks the framework for a restart, which starts this program again with the same
// arguments once the loop has ended.
#include <fstream>
#include <iostream>
#include <string>

#include "app_config/context.hpp"
#include "base/env.hpp"
#include "framework/app.hpp"
#include "framework/sim/sim.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string log = argv[1];
  int runs = 0;
  {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) ++runs;
  }
  auto pair = vessa::framework::sim::make();
  vessa::framework::Builder builder(std::move(pair.backend));
  builder.args(std::vector<std::string>(argv, argv + argc));
  bool fail_setup = argc > 2 && std::string(argv[2]) == "fail-setup";
  builder.setup([&](vessa::framework::App& app) -> vessa::Status {
    if (fail_setup) return vessa::fail("no runtime directory");
    if (runs == 0)
      app.request_restart();
    else
      app.exit(0);
    return vessa::ok();
  });
  auto context = vessa::app_config::make_context();
  if (!context) return 3;
  auto app = builder.build(std::move(*context));
  if (!app) return 4;
  std::string events;
  int status = (*app)->run([&](vessa::framework::App&, const vessa::framework::RunEvent& e) {
    if (e.kind == vessa::framework::RunEventKind::ready) events += "ready ";
    // Written from the Exit event, before the clean-up and the relaunch.
    if (e.kind == vessa::framework::RunEventKind::exit) {
      std::ofstream(log, std::ios::app)
          << "run " << runs << " " << events << "exit args=" << argc - 1 << "\n";
    }
  });
  return status;
}
