/*
 * Runs a complete application for tests, with its event loop on a second thread while the test
 * thread sends invocations and fetches through the sim driver. The constructor does its work in a
 * fixed order: environment, dispatcher and commands, builder, start-up step, then the loop.
 * Commands reach the runtime through the application's state at call time, so they can be
 * registered before the application exists. Destruction reverses this by stopping the dispatcher,
 * ending the loop and joining its thread.
 */
#pragma once

// A shell on the sim backend with the local custom configuration wired as start-up wires it:
// the front proxy's scheme on the builder, the eight commands on the dispatcher, the command
// handler with its origin guard, and (when asked) the start-up application and its capability.

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "app/local_custom_config/local_custom_config.hpp"
#include "app_config/context.hpp"
#include "base/env.hpp"
#include "framework/sim/sim.hpp"
#include "local_custom_config/fixture.hpp"
#include "preload_commands/commands.hpp"
#include "support/eventually.hpp"

namespace vessa::preload_commands::test {

namespace fw = vessa::framework;
namespace lcc = vessa::local_custom_config;
using namespace std::chrono_literals;
using nlohmann::json;

inline constexpr const char* kFront = "https://app.kestro.example/io.kestro/";
// Both pages share the origin of kFront and match the capability's address pattern, so they differ
// in path alone.
inline constexpr const char* kDevPage = "https://app.kestro.example/io.kestro/local-zerka/dev";
inline constexpr const char* kOtherPage = "https://app.kestro.example/io.kestro/home";

// Turns an answer into one text so that success and refusal compare with a single check; a null
// result reads "value null".
inline std::string shown(const fw::Answer& answer) {
  return answer ? "value " + answer->dump() : "error " + answer.error().dump();
}
// Goes through json so that the text is quoted and escaped just as shown does for an error that is
// a plain string.
inline std::string refused(const std::string& text) {
  return "error " + json(text).dump();
}

struct ShellOptions {
  // When false, no runtime is put into the application's state and no capability is appended, so
  // the commands run against a null runtime.
  bool initialize = true;
  // Left null, the shell creates its own proxy; a test passes one in to share it.
  std::shared_ptr<lcc::front_proxy::LocalFrontProxyRuntime> proxy;
  lcc::probe::ProbeFaults probe_faults;
};

class Shell {
 public:
  Shell(const std::filesystem::path& user_data, ShellOptions options = {}) {
    // Set before anything is built, because initialize reads the front and the user-data directory
    // from the process environment.
    env_.set("VESSA_PACKAGED", "true")
        .set("FRONT_URL", kFront)
        .set("KESTRO_USER_DATA_DIR", user_data.string());
    env_.set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", std::nullopt)
        .set("KESTRO_VESSA_EXPLICIT_FRONT_URL", std::nullopt)
        .set("ONBOARDING_URL", std::nullopt);
    proxy = options.proxy;
    if (!proxy) proxy = *lcc::front_proxy::LocalFrontProxyRuntime::create();
    // The dispatcher's pools and the application are given this same executor.
    executor_ = std::make_shared<base::Executor>();
    dispatcher_ = app::make_dispatcher(app::executor_pools(executor_)).value();
    Deps deps;
    // The application does not exist yet, so the lookup is put off until a command runs and gives
    // null until then. The lambda holds the address of this shell, which must therefore stay where
    // it was made.
    deps.runtime = [this] {
      return app ? app->state<lcc::SharedLocalCustomConfigRuntime>() : nullptr;
    };
    deps.front_proxy = proxy;
    deps.facts = {lcc::test::staging_build(), [] { return true; }};
    deps.probe_timeout = vessa::test::kHangGuard;
    deps.probe_faults = options.probe_faults;
    EXPECT_TRUE(register_commands(*dispatcher_, deps));
    auto pair = fw::sim::make();
    driver = std::make_unique<fw::sim::Driver>(pair.driver);
    fw::Builder builder(std::move(pair.backend));
    // The proxy's scheme belongs to the builder, so it has to be added before build is called.
    app::local_custom_config::configure_front_proxy(builder, proxy);
    builder.executor(executor_).invoke_handler(app::command_handler(dispatcher_));
    auto context = app_config::make_context();
    EXPECT_TRUE(context) << context.error();
    auto built = builder.build(std::move(*context));
    EXPECT_TRUE(built) << built.error();
    app = std::move(*built);
    if (options.initialize) {
      // Runs before the loop thread starts, so no command can arrive while start-up is still
      // changing the environment.
      auto outcome = app::local_custom_config::initialize(*app, true, lcc::test::staging_build());
      EXPECT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(*outcome, app::local_custom_config::Outcome::active);
      // The entry names the window label main and the pages of the front's origin; windows under
      // other labels get nothing from it.
      EXPECT_TRUE(app->access_table().append_capability({"staging-local-custom-config",
                                                         false,
                                                         {"https://app.kestro.example/*"},
                                                         {"main"},
                                                         {},
                                                         {"allow-local-custom-config-dev"}}));
    }
    // run blocks until exit is called, hence the separate thread. Waiting for the running state
    // keeps a test from opening windows before the loop has begun.
    loop_ = std::thread([this] { app->run([](fw::App&, const fw::RunEvent&) {}); });
    EXPECT_TRUE(driver->wait_running());
  }
  ~Shell() {
    // The order matters: join returns only once exit has ended run, and the members are destroyed
    // after it, when the loop thread no longer uses them. Destroying a thread that was not joined
    // would end the process.
    dispatcher_->shutdown();
    app->exit(0);
    loop_.join();
  }
  void open(const std::string& label, const std::string& url) {
    fw::WindowOptions options;
    options.label = label;
    options.url = fw::PageUrl::remote(url);
    EXPECT_TRUE(app->create_window(options));
  }
  // Gives the answer as text for comparison with refused; call returns the answer itself for tests
  // that look into the value.
  std::string ask(const std::string& label, const std::string& command,
                  json args = json::object()) {
    auto answer = driver->invoke(label, command, std::move(args));
    EXPECT_EQ(answer.wait_for(vessa::test::kHangGuard), std::future_status::ready);
    return shown(answer.get());
  }
  fw::Answer call(const std::string& label, const std::string& command,
                  json args = json::object()) {
    auto answer = driver->invoke(label, command, std::move(args));
    EXPECT_EQ(answer.wait_for(vessa::test::kHangGuard), std::future_status::ready);
    return answer.get();
  }
  fw::SchemeResponse fetch(const std::string& label, const std::string& url,
                           const std::string& method = "GET") {
    auto response = driver->fetch(label, url, method);
    EXPECT_EQ(response.wait_for(vessa::test::kHangGuard), std::future_status::ready);
    return response.get();
  }
  // Null when the shell was made without the start-up step.
  std::shared_ptr<lcc::SharedLocalCustomConfigRuntime> runtime() {
    return app->state<lcc::SharedLocalCustomConfigRuntime>();
  }

  std::shared_ptr<lcc::front_proxy::LocalFrontProxyRuntime> proxy;
  std::unique_ptr<fw::sim::Driver> driver;
  std::unique_ptr<fw::App> app;

 private:
  base::env::ScopedOverride env_;
  std::shared_ptr<base::Executor> executor_;
  std::shared_ptr<command_table::Dispatcher> dispatcher_;
  std::thread loop_;
};

}  // namespace vessa::preload_commands::test
