/*
 * Lets a test send a command as one of two windows and read the reply as a single string, marked
 * "value" or "error". The environment is set before the executor, dispatcher and shell are built,
 * and the commands are registered before the shell gets its handler, so the first page call
 * already finds them. A call travels from the sim driver through the shell's handler to the
 * dispatcher and back as a future. host_call goes through call with the onboarding window and
 * Premiere Pro as defaults.
 */
#pragma once

// The shell on the sim backend with the host setup commands registered, the main window on the
// front and the onboarding window on the Premiere Pro host page, over a host setup test machine.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "base/json.hpp"
#include "host_setup_commands/commands.hpp"
#include "host_setup_resources/world.hpp"
#include "launcher/sim_shell.hpp"
#include "support/eventually.hpp"

namespace vessa::test {

namespace fw = vessa::framework;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kFront = "https://app.kestro.example/io.kestro/";
constexpr const char* kPremierePage =
    "https://app.kestro.example/io.kestro/onboarding/hosts/premiere/";

class OnboardingShell : public ::testing::Test {
 protected:
  explicit OnboardingShell(const std::filesystem::path& home = {}) : world(home) {}
  void SetUp() override {
    world.env.set("VESSA_PACKAGED", "true")
        .set("FRONT_URL", kFront)
        .set("ONBOARDING_URL", "https://app.kestro.example/io.kestro/onboarding");
    executor = std::make_shared<base::Executor>();
    dispatcher = app::make_dispatcher(app::executor_pools(executor)).value();
    ASSERT_TRUE(host_setup_commands::register_commands(*dispatcher));
    shell = std::make_unique<test::SimShell>([this](fw::Builder& builder) {
      builder.executor(executor).invoke_handler(app::command_handler(dispatcher));
    });
    shell->open("main", kFront);
    shell->open("onboarding", kPremierePage);
  }
  void TearDown() override {
    // The shell's handler holds the dispatcher, so the shell goes first and no page can call into
    // a dispatcher that is shutting down.
    shell.reset();
    dispatcher->shutdown();
  }

  std::string call(const std::string& label, const std::string& command, json args) {
    auto answer = shell->driver->invoke(label, command, std::move(args));
    EXPECT_EQ(answer.wait_for(kHangGuard), std::future_status::ready);
    // An error that is a JSON string keeps its quotes, so expected texts read error "...".
    auto got = answer.get();
    // The answer's text as the page receives it.
    return got ? "value " + base::json::page_text(*got) : "error " + got.error().dump();
  }
  std::string host_call(const std::string& command, const std::string& host = "ppro") {
    return call("onboarding", command, {{"host", host}});
  }

  // Declared first and so destroyed last: the environment overrides it holds outlive the shell,
  // dispatcher and executor.
  host_setup_resources::test_world::World world;
  std::shared_ptr<base::Executor> executor;
  std::shared_ptr<command_table::Dispatcher> dispatcher;
  std::unique_ptr<test::SimShell> shell;
};

}  // namespace vessa::test
