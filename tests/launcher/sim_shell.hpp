#pragma once

// A shell on the sim backend for the launch lifecycle's tests: the application context, the
// launcher's window services (a fixed monitor and a marked preload script per mode), and a run
// callback that hands window events and page loads to the lifecycle's handlers, as the
// application's own run callback does.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app_config/context.hpp"
#include "framework/app.hpp"
#include "framework/sim/sim.hpp"
#include "launcher/launcher.hpp"
#include "support/eventually.hpp"

namespace vessa::test {

inline std::string preload_marker(std::string_view mode) {
  return "/* preload bridge: " + std::string(mode) + " */";
}

class SimShell {
 public:
  using Configure = std::function<void(framework::Builder&)>;
  using OnEvent = std::function<void(framework::App&, const framework::RunEvent&)>;

  explicit SimShell(Configure configure = {}, OnEvent on_event = {},
                    std::optional<launcher::Monitor> monitor = launcher::Monitor{2560, 1415, 2}) {
    auto pair = framework::sim::make();
    driver = std::make_unique<framework::sim::Driver>(pair.driver);
    framework::Builder builder(std::move(pair.backend));
    services = std::make_shared<launcher::WindowServices>();
    services->primary_monitor = [monitor] {
      return Result<std::optional<launcher::Monitor>>(monitor);
    };
    services->preload_bridge_for_mode = [](std::string_view mode) { return preload_marker(mode); };
    builder.manage(services);
    if (configure) configure(builder);
    auto context = app_config::make_context();
    EXPECT_TRUE(context) << context.error();
    auto built = builder.build(std::move(*context));
    EXPECT_TRUE(built) << built.error();
    app = std::move(*built);
    loop_ = std::thread([this, on_event = std::move(on_event)] {
      exit_code_.set_value(app->run([on_event](framework::App& a, const framework::RunEvent& e) {
        if (on_event) on_event(a, e);
      }));
    });
    EXPECT_TRUE(driver->wait_running());
    exit_ = exit_code_.get_future();
  }
  ~SimShell() {
    if (!exited()) app->exit(0);
    loop_.join();
  }

  // The exit status once the loop has ended by itself within `wait`, else none.
  std::optional<int> exit_status(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    if (code_) return code_;
    if (exit_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    if (!code_) code_ = exit_.get();
    return code_;
  }
  bool exited() { return exit_status().has_value(); }

  framework::Window open(const std::string& label,
                         const std::string& url = "https://app.kestro.example/") {
    framework::WindowOptions options;
    options.label = label;
    options.url = framework::PageUrl::remote(url);
    auto window = app->create_window(options);
    EXPECT_TRUE(window) << window.error();
    return *window;
  }

  // A window on a built-in page, whose page may listen for events.
  framework::Window open_page(const std::string& label, const std::string& page = "index.html",
                              bool visible = true) {
    framework::WindowOptions options;
    options.label = label;
    options.visible = visible;
    options.url = framework::PageUrl::app(page);
    auto window = app->create_window(options);
    EXPECT_TRUE(window) << window.error();
    return *window;
  }

  // The page in `label` listens for `event`.
  void listen(const std::string& label, const std::string& event) {
    auto answer = driver->invoke(label, "plugin:event|listen", {{"event", event}, {"handler", 1}});
    ASSERT_EQ(answer.wait_for(kHangGuard), std::future_status::ready);
    auto value = answer.get();
    ASSERT_TRUE(value) << value.error().dump();
  }

  std::unique_ptr<framework::sim::Driver> driver;
  std::unique_ptr<framework::App> app;
  std::shared_ptr<launcher::WindowServices> services;

 private:
  std::promise<int> exit_code_;
  std::future<int> exit_;
  std::optional<int> code_;
  std::thread loop_;
};

}  // namespace vessa::test
