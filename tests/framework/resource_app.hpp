#pragma once

// The application with the shell's access table on the sim backend, for the tests of what pages
// make through the framework's image, menu, tray and event commands.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app_config/context.hpp"
#include "framework/app.hpp"
#include "framework/sim/sim.hpp"
#include "preload/clipboard/clipboard.hpp"
#include "support/eventually.hpp"

namespace vessa::framework {

// The application with its own access table on the sim backend, its loop on a thread of its own.
class ResourceApp {
 public:
  using json = nlohmann::json;

  ResourceApp() {
    auto pair = sim::make();
    driver = std::make_unique<sim::Driver>(pair.driver);
    Builder builder(std::move(pair.backend));
    auto context = app_config::make_context();
    EXPECT_TRUE(context) << context.error();
    auto built = builder.build(std::move(*context));
    EXPECT_TRUE(built) << built.error();
    app = std::move(*built);
    loop = std::thread([this] { (void)app->run([](App&, const RunEvent&) {}); });
    EXPECT_TRUE(driver->wait_running());
    for (const char* label : {"main", "announcement"}) {
      WindowOptions options;
      options.label = label;
      options.url = PageUrl::app("index.html");
      EXPECT_TRUE(app->create_window(options));
    }
  }
  ~ResourceApp() {
    app->exit(0);
    loop.join();
  }

  Answer call(const std::string& command, json args, const std::string& label = "main") {
    auto answer = driver->invoke(label, command, std::move(args));
    if (answer.wait_for(vessa::test::kHangGuard) != std::future_status::ready)
      return tl::unexpected(json("no answer"));
    return answer.get();
  }
  // The id of a new resource; the test fails when it is refused.
  std::uint64_t made(const std::string& command, json args, const std::string& label = "main") {
    auto answer = call(command, std::move(args), label);
    EXPECT_TRUE(answer) << command << ": " << answer.error();
    if (!answer) return 0;
    return answer->is_array() ? (*answer)[0].get<std::uint64_t>() : answer->get<std::uint64_t>();
  }
  std::uint64_t menu_entry(const char* kind, json options = json::object()) {
    return made("plugin:menu|new", {{"kind", kind}, {"options", std::move(options)}});
  }

  std::unique_ptr<sim::Driver> driver;
  std::unique_ptr<App> app;
  std::thread loop;
};

// The answer of a refused call.
inline Answer refusal(const std::string& text) {
  return tl::unexpected(nlohmann::json(text));
}

// An answer as a failure message shows it.
inline std::string shown(const Answer& a) {
  return a ? "answered " + a->dump() : "refused " + a.error().dump();
}

// The bytes of a PNG of `width` x `height` pixels, as a page lists them.
inline std::vector<int> png(std::uint64_t width, std::uint64_t height) {
  preload::clipboard::ClipboardImage image{width, height, std::string(width * height * 4, '\x7f')};
  auto encoded = preload::clipboard::encode_png_rgba(image);
  EXPECT_TRUE(encoded) << encoded.error();
  std::vector<int> out;
  for (unsigned char b : encoded.value_or("")) out.push_back(b);
  return out;
}

}  // namespace vessa::framework
