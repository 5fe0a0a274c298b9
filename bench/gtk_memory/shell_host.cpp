// The shell's side of the memory benchmark: the GTK backend of the framework with the built-in
// splash page (or `--url <uri>`) in its 360 by 360 splash window, the shared web context built
// with the memory options given. Prints "ready <pid>" and "loaded <ms>" once the page has loaded
// and runs until standard input closes.
//   gtk_memory_shell [--browser-cache] [--memory-limit <MiB>] [--accelerated-built-in]
//   [--no-heap-trim] [--url <uri>]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app_config/context.hpp"
#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/web_context.hpp"

using namespace vessa;

int main(int argc, char** argv) {
  framework::gtk::WebMemoryOptions memory;
  std::string url;
  // Starts at 1 to skip the program name. Each switch turns one option away from its default, and
  // an option that takes a value advances i past it. If such an option comes last, i + 1 < argc
  // fails and it ends in the unknown-argument branch with status 2.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--browser-cache") {
      memory.document_viewer_cache = false;
    } else if (arg == "--no-heap-trim") {
      memory.trim_heap_after_load = false;
    } else if (arg == "--accelerated-built-in") {
      memory.software_built_in_pages = false;
    } else if (arg == "--memory-limit" && i + 1 < argc) {
      memory.memory_limit_mib = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (arg == "--url" && i + 1 < argc) {
      url = argv[++i];
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  // Has to precede the creation of the backend and the window, so that the options are in place
  // before a web context is built from them.
  framework::gtk::set_web_memory_options(memory);
  auto context = app_config::make_context();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 1;
  }
  auto backend = framework::gtk::make_gtk_backend(
      {context->identifier, context->product_name, {argv, argv + argc}});
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().c_str());
    return 1;
  }
  framework::Builder builder(std::move(*backend));
  // The context is moved from here on; the backend above had to take its identifier and product
  // name first.
  auto app = builder.build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  std::thread stdin_watch;
  // Captured by reference and set again at the ready event, so this first value only gives the
  // variable a valid start.
  auto started = std::chrono::steady_clock::now();
  bool reported = false;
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
      options.url =
          url.empty() ? framework::PageUrl::app("splash.html") : framework::PageUrl::remote(url);
      // Taken right before the window request, which leaves the framework's own startup out of the
      // reported time.
      started = std::chrono::steady_clock::now();
      if (auto w = a.create_window(options); !w) {
        std::fprintf(stderr, "%s\n", w.error().c_str());
        a.exit(1);
      }
      // Waits for the end of standard input off the event loop's thread, since read blocks.
      stdin_watch = std::thread([&a] {
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        a.exit(0);
      });
    }
    // Only the first finished load counts; a later one would be measured from the same start and
    // print a second pair of lines.
    if (e.kind == framework::RunEventKind::page_load && e.stage == framework::LoadStage::finished &&
        !reported) {
      reported = true;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - started)
                    .count();
      std::printf("ready %d\nloaded %lld\n", static_cast<int>(::getpid()),
                  static_cast<long long>(ms));
      // A piped stdout is fully buffered, and the process lives on after printing, so the reader
      // would not see the lines without this flush.
      std::fflush(stdout);
    }
  });
  if (stdin_watch.joinable()) stdin_watch.join();
  return status;
}
