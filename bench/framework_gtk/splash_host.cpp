// The shell with the splash page open, on the GTK backend, for the memory benchmark script:
// prints "ready <pid>" once the page has loaded and keeps running until standard input closes.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "app_config/context.hpp"
#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"

using namespace vessa;

int main(int argc, char** argv) {
  auto context = app_config::make_context();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 1;
  }
  // This reads the identifier and product name out of the context, so it has to come before build,
  // which is handed the context by move.
  auto backend = framework::gtk::make_gtk_backend(
      {context->identifier, context->product_name, {argv, argv + argc}});
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().c_str());
    return 1;
  }
  framework::Builder builder(std::move(*backend));
  auto app = builder.build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  // Declared outside the callback so that main can still join it after run returns; it holds no
  // thread until the ready event assigns one.
  std::thread stdin_watch;
  int status = (*app)->run([&](framework::App& a, const framework::RunEvent& e) {
    if (e.kind == framework::RunEventKind::ready) {
      framework::WindowOptions options;
      options.label = "splash";
      options.title = "Kestro";
      options.width = 360;
      options.height = 360;
      options.centered = true;
      options.resizable = false;
      options.decorations = false;
      options.url = framework::PageUrl::app("splash.html");
      if (auto w = a.create_window(options); !w) {
        std::fprintf(stderr, "%s\n", w.error().c_str());
        a.exit(1);
      }
      // The read blocks, so it gets its own thread and leaves the event loop free. Incoming bytes
      // are dropped; end of input (0) or an error (-1) ends the loop and requests exit status 0.
      stdin_watch = std::thread([&a] {
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        a.exit(0);
      });
    }
    if (e.kind == framework::RunEventKind::page_load && e.stage == framework::LoadStage::finished) {
      std::printf("ready %d\n", static_cast<int>(::getpid()));
      std::fflush(stdout);
    }
  });
  // Without a ready event no thread was started, and joining an empty std::thread would throw.
  if (stdin_watch.joinable()) stdin_watch.join();
  return status;
}
