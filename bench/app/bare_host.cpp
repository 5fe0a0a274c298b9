// The bare framework program the start-up benchmark measures the shell beside: the GTK backend
// and one window, nothing of the shell's start-up.
//
//   startup_bare_host splash   the built-in splash page in the splash window, as the shell opens it
//   startup_bare_host front    the loopback world, then its front in a window labelled "main",
//                              reached with the same trust `kestro-vessa-local` gives the shell
//
// Each window shown and each page a window finished loading is printed as
// "startup_bare_host: shown|loaded LABEL URL"; the program runs until it gets SIGTERM.
#include <cstdio>
#include <optional>
#include <string>

#include "app_config/context.hpp"
#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "local/local_world.hpp"
#include "local/window_record.hpp"
#include "splash/splash.hpp"

using namespace vessa;
namespace local = vessa::test::local;

namespace {

int failed(const std::string& text) {
  std::fprintf(stderr, "startup_bare_host: %s\n", text.c_str());
  return 1;
}

Status open_window(framework::App& app, bool front) {
  if (!front) return splash::show(app);
  framework::WindowOptions options;
  options.label = "main";
  options.title = "Kestro";
  options.url = framework::PageUrl::remote(local::kFrontUrl);
  auto window = app.create_window(std::move(options));
  if (!window) return fail(window.error());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "splash" && mode != "front") {
    std::fputs("usage: startup_bare_host splash|front\n", stderr);
    return 2;
  }
  const bool front = mode == "front";
  // The world comes first, as in `kestro-vessa-local`, so both sides pay for it alike.
  std::optional<local::LocalWorld> world;
  std::optional<framework::gtk::WebTrust> trust;
  if (front) {
    world.emplace();
    trust = framework::gtk::WebTrust{
        world->proxy_uri(), world->certificate(), {std::string(local::kFrontHost)}};
  }
  auto context = app_config::make_context();
  if (!context) return failed(context.error());
  auto backend = framework::gtk::make_gtk_backend(
      {context->identifier, context->product_name, {argv, argv + argc}, trust});
  if (!backend) return failed(backend.error());
  local::WindowRecord record;
  record.install();
  record.on_step([](const local::WindowStep& step) {
    std::printf("startup_bare_host: %s\n", local::to_string(step).c_str());
    std::fflush(stdout);
  });
  framework::Builder builder(std::move(*backend));
  auto app = builder.build(std::move(*context));
  if (!app) return failed(app.error());
  return (*app)->run([&](framework::App& a, const framework::RunEvent& e) {
    if (e.kind != framework::RunEventKind::ready) return;
    if (auto opened = open_window(a, front); !opened) {
      (void)failed(opened.error());
      a.exit(1);
    }
  });
}
