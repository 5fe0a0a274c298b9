// The host setup status, preparation and directory commands on the sim backend: the page's call
// through the shell's command door, from the onboarding window's host pages and the main front.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "adobe/paths.hpp"
#include "host_setup_commands/onboarding_shell.hpp"

using nlohmann::json;

namespace vessa {
namespace {

using HostSetupStatusCommands = test::OnboardingShell;

// Walks one command through its states on the same shell. A missing prerequisite is a successful
// answer with supported false and a message, so the page can show the reason.
TEST_F(HostSetupStatusCommands, PreparationStatusIsARecordBehindTheGate) {
  const std::string prefix = "Adobe setup resources are unavailable in the active App Resource: ";
  auto unsupported = [&](const std::string& reason) {
    // "supported" first, then "message".
    return R"(value {"supported":false,"message":)" + json(prefix + reason).dump() + "}";
  };
  EXPECT_EQ(host_call("host_setup_preparation_status"),
            unsupported("Premiere Pro extension resource is unavailable"));
  // With the extension's address and version set, the check moves on to the next missing piece,
  // the resource document. The command looks at the state anew on each call, so no restart of the
  // shell is needed.
  world.env.set("PPRO_DOWNLOAD_URL", "https://cdn.kestro.example/m.zip")
      .set("PPRO_EXTENSION_VERSION", "1.0.0");
  EXPECT_EQ(host_call("host_setup_preparation_status"),
            unsupported("Adobe Host Setup requires an active App Resource document"));
  world.add_core_tools();
  world.activate();
  EXPECT_EQ(host_call("host_setup_preparation_status"), R"(value {"supported":true})");

  // Refusals of the gate are failures, not records.
  EXPECT_EQ(host_call("host_setup_preparation_status", "PPRO"),
            R"(error "Adobe setup host must be ppro or aeft")");
  EXPECT_EQ(host_call("host_setup_preparation_status", "aeft"),
            R"(error "Adobe setup for aeft is restricted to its onboarding host route")");
}

// Goes through the whole path from page to gate, using a command that needs no preparation.
TEST_F(HostSetupStatusCommands, GateHoldsEachHostToItsOwnPage) {
  const std::string onboarding = "https://app.kestro.example/io.kestro/onboarding/";
  // Filled in at run time, which is why fmt::runtime wraps it: fmt otherwise expects a format
  // string known at compile time.
  const std::string route = "Adobe setup for {} is restricted to its onboarding host route";
  struct Row {
    std::string page, host, refusal;  // no refusal: the gate lets the call through
  };
  const Row rows[] = {
      {onboarding + "hosts/premiere", "ppro", ""},
      {onboarding + "hosts/premiere//", "ppro", ""},
      {onboarding + "hosts/after-effects/", "aeft", ""},
      {onboarding + "hosts/premiere?", "ppro", fmt::format(fmt::runtime(route), "ppro")},
      {onboarding + "hosts/premiere#", "ppro", fmt::format(fmt::runtime(route), "ppro")},
      {onboarding + "hosts/premiere?step=2", "ppro", fmt::format(fmt::runtime(route), "ppro")},
      {onboarding + "hosts/Premiere", "ppro", fmt::format(fmt::runtime(route), "ppro")},
      {onboarding + "hosts/after-effects", "ppro", fmt::format(fmt::runtime(route), "ppro")},
      {onboarding + "hosts/premiere/x", "ppro", fmt::format(fmt::runtime(route), "ppro")},
      {"https://app.kestro.example/io.kestro/hosts/premiere", "ppro",
       fmt::format(fmt::runtime(route), "ppro")},
      {onboarding + "hosts/premiere", "Ppro", "Adobe setup host must be ppro or aeft"},
      {onboarding + "hosts/premiere", "", "Adobe setup host must be ppro or aeft"},
  };
  for (const auto& row : rows) {
    // Moves the open window instead of opening another, so the gate must judge the address the
    // window has at the moment of the call.
    shell->driver->set_url("onboarding", row.page);
    const std::string got = host_call("host_setup_preparation_status", row.host);
    if (row.refusal.empty()) {
      // rfind from position 0 tests for a prefix. Nothing is prepared in this world, so the record
      // itself may say supported false; being a record is enough to show that the gate let the
      // call through.
      EXPECT_EQ(got.rfind("value {", 0), 0u) << row.page << " " << got;
    } else {
      EXPECT_EQ(got, "error " + json(row.refusal).dump()) << row.page << " " << row.host;
    }
  }
}

// A command with nothing to report reaches the page as "value null", and a failure as its JSON
// string. The fresh world has no active resource document, so preparing and installing both fail
// with the same text.
TEST_F(HostSetupStatusCommands, WorkAnswersReachThePageUnchanged) {
  EXPECT_EQ(host_call("host_setup_ensure_access"), "value null");
  EXPECT_EQ(host_call("host_setup_installation_status"), R"(value {"installed":false})");
  EXPECT_EQ(host_call("host_setup_prepare_resources"),
            R"(error "Adobe Host Setup requires an active App Resource document")");
  EXPECT_EQ(host_call("host_setup_install_extension"),
            R"(error "Adobe Host Setup requires an active App Resource document")");
  // The window is still on the Premiere Pro page, so aeft is refused at the gate.
  EXPECT_EQ(host_call("host_setup_runtime_status", "aeft"),
            R"(error "Adobe setup for aeft is restricted to its onboarding host route")");
  const std::string missing_root =
      "Adobe directory is unavailable: No such file or directory (os error 2)";
  EXPECT_EQ(host_call("host_setup_save_directory"), "error " + json(missing_root).dump());
  // Creating the missing folder is the only change between the two calls, so the earlier refusal
  // came from its absence.
  std::filesystem::create_directories(*adobe::paths::ppro_cep_extensions_root());
  EXPECT_EQ(host_call("host_setup_save_directory"), "value null");
}

// The limit is 65,536 bytes of compact JSON and is inclusive: 65,534 letters and two quotes are
// exactly 65,536, and one letter more makes 65,537. The unknown method "nope" gives arguments
// within the limit a refusal of their own.
TEST_F(HostSetupStatusCommands, DirectoryAccessArgumentsUpTo64KiB) {
  // A string's compact JSON is its length plus the two quotes.
  const json at_limit = std::string(65'534, 'a');
  const json over_limit = std::string(65'535, 'a');
  EXPECT_EQ(call("main", "adobe_directory_access", {{"method", "nope"}, {"args", at_limit}}),
            R"(error "adobeDirectoryAccess.nope is not allowlisted")");
  // The method is still unknown, yet the size is what gets refused, so the size check comes before
  // the allowlist.
  EXPECT_EQ(call("main", "adobe_directory_access", {{"method", "nope"}, {"args", over_limit}}),
            R"(error "Adobe directory access arguments exceed 64 KiB")");
  // The same oversized arguments from the other window get the window refusal, so that check comes
  // before the size.
  EXPECT_EQ(
      call("onboarding", "adobe_directory_access", {{"method", "nope"}, {"args", over_limit}}),
      R"(error "command is restricted to the main window")");
  // getPath is on the allowlist, so this call gets further and is refused for the shape of its
  // arguments: null isn't an object.
  EXPECT_EQ(call("main", "adobe_directory_access", {{"method", "getPath"}, {"args", nullptr}}),
            R"(error "Adobe path request must be an object")");
}

}  // namespace
}  // namespace vessa
