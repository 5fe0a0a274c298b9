// The shell's quit road on the real desktop backend, as a program the GTK tests run: the tray,
// the window "main" whose close request is held back and quits, and the run callback handing
// every run event to the tray. Writes one line per step to the log named by argv[1]: "ready"
// once the window exists, "close requested", "exit requested", "exit". Ends with the loop's
// status.
#include <cstdio>
#include <memory>
#include <string>

#include "app_config/context.hpp"
#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "services/shared.hpp"
#include "support/step_log.hpp"
#include "tray/tray.hpp"

namespace fw = vessa::framework;

using vessa::test::log_line;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  vessa::test::StepLog::of_program(argv[1]);
  std::vector<std::string> args(argv, argv + argc);
  auto made = vessa::test::gtk_program_builder("io.kestro.traytest", args);
  if (!made) return 3;
  fw::Builder& builder = *made;
  builder.manage(std::make_shared<vessa::tray::TrayRuntime>());
  builder.manage(
      std::make_shared<vessa::services::SharedSupervisor>(vessa::services::SupervisorSettings{}));
  builder.setup([](fw::App& app) -> vessa::Status {
    if (auto tray = vessa::tray::setup(app, "CommandOrControl+K"); !tray) return tray;
    fw::WindowOptions options;
    options.label = "main";
    options.title = "Kestro Quit Road";
    options.url = fw::PageUrl::app("offline.html");
    auto main = app.create_window(options);
    if (!main) return vessa::fail(main.error());
    if (auto attached = main->on_window_event([&app](const fw::WindowEvent& event) {
          if (event.kind != fw::WindowEventKind::close_requested) return;
          event.hold_close();
          log_line("close requested");
          vessa::tray::request_quit(app);
        });
        !attached) {
      return attached;
    }
    log_line("ready");
    return vessa::ok();
  });
  auto context = vessa::app_config::make_context();
  if (!context) return 4;
  auto app = builder.build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 5;
  }
  return (*app)->run([](fw::App& running, const fw::RunEvent& event) {
    if (event.kind == fw::RunEventKind::exit_requested) log_line("exit requested");
    if (event.kind == fw::RunEventKind::exit) log_line("exit");
    vessa::tray::handle_run_event(running, event);
  });
}
