// The host setup status, preparation and directory commands on the sim backend: the page's call
// through the shell's command door, from the onboarding window's host pages and the main front.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "host_setup_commands/commands.hpp"
#include "host_setup_resources/world.hpp"
#include "launcher/sim_shell.hpp"

namespace fw = vessa::framework;
using namespace std::chrono_literals;
using nlohmann::json;

namespace vessa {
namespace {

constexpr const char* kFront = "https://app.kestro.example/io.kestro/";
constexpr const char* kPremierePage =
    "https://app.kestro.example/io.kestro/onboarding/hosts/premiere/";

class HostSetupStatusCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.env.set("VESSA_PACKAGED", "true")
        .set("FRONT_URL", kFront)
        .set("ONBOARDING_URL", "https://app.kestro.example/io.kestro/onboarding");
    executor_ = std::make_shared<base::Executor>();
    dispatcher_ = app::make_dispatcher(app::executor_pools(executor_)).value();
    ASSERT_TRUE(host_setup_commands::register_commands(*dispatcher_));
    shell_ = std::make_unique<test::SimShell>([this](fw::Builder& builder) {
      builder.executor(executor_).invoke_handler(app::command_handler(dispatcher_));
    });
    shell_->open("main", kFront);
    shell_->open("onboarding", kPremierePage);
  }
  void TearDown() override {
    shell_.reset();
    dispatcher_->shutdown();
  }

  std::string call(const std::string& label, const std::string& command, json args) {
    auto answer = shell_->driver->invoke(label, command, std::move(args));
    EXPECT_EQ(answer.wait_for(20s), std::future_status::ready);
    auto got = answer.get();
    return got ? "value " + got->dump() : "error " + got.error().dump();
  }
  std::string host_call(const std::string& command, const std::string& host = "ppro") {
    return call("onboarding", command, {{"host", host}});
  }

  host_setup_resources::test_world::World world_;
  std::shared_ptr<base::Executor> executor_;
  std::shared_ptr<command_table::Dispatcher> dispatcher_;
  std::unique_ptr<test::SimShell> shell_;
};

TEST_F(HostSetupStatusCommands, PreparationStatusIsARecordBehindTheGate) {
  const std::string prefix = "Adobe setup resources are unavailable in the active App Resource: ";
  auto unsupported = [&](const std::string& reason) {
    return "value " + json{{"supported", false}, {"message", prefix + reason}}.dump();
  };
  EXPECT_EQ(host_call("host_setup_preparation_status"),
            unsupported("Premiere Pro extension resource is unavailable"));
  world_.env.set("PPRO_DOWNLOAD_URL", "https://cdn.kestro.example/m.zip")
      .set("PPRO_EXTENSION_VERSION", "1.0.0");
  EXPECT_EQ(host_call("host_setup_preparation_status"),
            unsupported("Adobe Host Setup requires an active App Resource document"));
  world_.add_core_tools();
  world_.activate();
  EXPECT_EQ(host_call("host_setup_preparation_status"), R"(value {"supported":true})");

  // Refusals of the gate are failures, not records.
  EXPECT_EQ(host_call("host_setup_preparation_status", "PPRO"),
            R"(error "Adobe setup host must be ppro or aeft")");
  EXPECT_EQ(host_call("host_setup_preparation_status", "aeft"),
            R"(error "Adobe setup for aeft is restricted to its onboarding host route")");
}

TEST_F(HostSetupStatusCommands, WorkAnswersReachThePageUnchanged) {
  EXPECT_EQ(host_call("host_setup_ensure_access"), "value null");
  EXPECT_EQ(host_call("host_setup_installation_status"), R"(value {"installed":false})");
  EXPECT_EQ(host_call("host_setup_prepare_resources"),
            R"(error "Adobe Host Setup requires an active App Resource document")");
  EXPECT_EQ(host_call("host_setup_install_extension"),
            R"(error "Adobe Host Setup requires an active App Resource document")");
  EXPECT_EQ(host_call("host_setup_runtime_status", "aeft"),
            R"(error "Adobe setup for aeft is restricted to its onboarding host route")");
  EXPECT_EQ(call("onboarding", "host_setup_save_directory", {{"host", 1}}).rfind("error ", 0), 0u);
}

TEST_F(HostSetupStatusCommands, DirectoryAccessArgumentsUpTo64KiB) {
  // A string's compact JSON is its length plus the two quotes.
  const json at_limit = std::string(65'534, 'a');
  const json over_limit = std::string(65'535, 'a');
  EXPECT_EQ(call("main", "adobe_directory_access", {{"method", "nope"}, {"args", at_limit}}),
            R"(error "adobeDirectoryAccess.nope is not allowlisted")");
  EXPECT_EQ(call("main", "adobe_directory_access", {{"method", "nope"}, {"args", over_limit}}),
            R"(error "Adobe directory access arguments exceed 64 KiB")");
  EXPECT_EQ(
      call("onboarding", "adobe_directory_access", {{"method", "nope"}, {"args", over_limit}}),
      R"(error "command is restricted to the main window")");
  EXPECT_EQ(call("main", "adobe_directory_access", {{"method", "getPath"}, {"args", nullptr}}),
            R"(error "Adobe path request must be an object")");
}

}  // namespace
}  // namespace vessa
