// The main window on the real desktop backend, as a program the GTK tests run: built by the
// window builders at the front URL given as argv[2] and shown, with the shell's quit road behind
// it. Writes one line per step to the log named by argv[1]: "ready" once the window is built,
// "loaded URL" for each finished page load, "exit requested", "exit". Ends with the loop's status.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app_config/context.hpp"
#include "app_lifecycle/desktop_state.hpp"
#include "base/env.hpp"
#include "choice_ring/handoff.hpp"
#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "support/step_log.hpp"
#include "tray/tray.hpp"
#include "windowing/builders/builders.hpp"
#include "zerka_resources_cache/runtime.hpp"

namespace fw = vessa::framework;

using vessa::test::log_line;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  vessa::test::StepLog::of_program(argv[1]);
  // Before any thread runs: the builders read the front from the environment.
  vessa::base::env::set("FRONT_URL", argv[2]);
  std::vector<std::string> args(argv, argv + argc);
  auto made = vessa::test::gtk_program_builder("io.kestro.windowtest", args);
  if (!made) return 3;
  fw::Builder& builder = *made;
  auto cache = vessa::zerka_resources_cache::Runtime::create(
      std::filesystem::path(argv[1]).parent_path() / "data");
  if (!cache) return 4;
  builder.manage(std::make_shared<vessa::tray::TrayRuntime>([](fw::App&) { return vessa::ok(); }));
  builder.manage(std::make_shared<vessa::app_lifecycle::DesktopState>());
  builder.manage(std::make_shared<vessa::choice_ring::NavigationHandoffState>());
  builder.manage(*cache);
  builder.setup([](fw::App& app) -> vessa::Status {
    auto main = vessa::windowing::builders::ensure_main_window(app, true);
    if (!main) return vessa::fail(main.error());
    log_line("ready");
    return vessa::ok();
  });
  auto context = vessa::app_config::make_context();
  if (!context) return 5;
  auto app = builder.build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 6;
  }
  return (*app)->run([](fw::App& running, const fw::RunEvent& event) {
    if (event.kind == fw::RunEventKind::page_load && event.stage == fw::LoadStage::finished)
      log_line("loaded " + event.url);
    if (event.kind == fw::RunEventKind::exit_requested) log_line("exit requested");
    if (event.kind == fw::RunEventKind::exit) log_line("exit");
    vessa::tray::handle_run_event(running, event);
  });
}
