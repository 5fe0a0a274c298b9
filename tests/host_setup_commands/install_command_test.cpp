// A Premiere Pro setup through the onboarding page's commands, against a loopback HTTPS server:
// the Core resources and the manager extension land under the test HOME, and a second
// preparation while the first one waits on the server is refused at once.

#include <filesystem>
#include <future>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "adobe/paths.hpp"
#include "host_setup_commands/onboarding_shell.hpp"
#include "support/eventually.hpp"
#include "support/host_world.hpp"
#include "support/zip_builder.hpp"

namespace vessa {
namespace {

namespace fs = std::filesystem;
using host_setup_resources::test_world::read;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fw = vessa::framework;

// The CEP install coordinator keeps the first extensions root of the process.
const fs::path& shared_home() {
  static const test::TempDir home;
  return home.path();
}

// Both tests use one home folder, so SetUp has to clear what the previous test installed there.
class HostSetupInstallCommand : public test::OnboardingShell {
 protected:
  HostSetupInstallCommand() : OnboardingShell(shared_home()) {}
  void SetUp() override {
    OnboardingShell::SetUp();
    // The stall test expects no manager folder at its end, which an earlier install would break. A
    // missing folder is no error for remove_all.
    fs::remove_all(cep_root());
    test::HostWorld::install(world.base / "Applications", "Adobe Premiere Pro 2025");
    world.add_core_tools();
    world.activate();
    world.serve("/manager.zip",
                test::build_zip({{"CSXS/manifest.xml", "<ExtensionManifest Version=\"1\"/>"},
                                 {"index.html", "manager"}}));
    // The download address must match the path served above, which is also the one the second test
    // stalls.
    world.env.set("PPRO_DOWNLOAD_URL", world.url("/manager.zip"))
        .set("PPRO_EXTENSION_VERSION", "1.0.0");
  }
  static fs::path cep_root() { return *adobe::paths::ppro_cep_extensions_root(); }

  // The base class is built first, so `world` is ready for this initializer.
  adobe::ScopedApplicationsRoot apps{world.base / "Applications"};
};

TEST_F(HostSetupInstallCommand, ExtensionAndCoreResourcesLandUnderHome) {
  EXPECT_EQ(host_call("host_setup_install_extension"), "value null");
  const fs::path manager = cep_root() / "io.kestro.staging.main-manager";
  EXPECT_EQ(read(manager / "index.html"), "manager");
  EXPECT_EQ(read(world.resources_folder() / "ffmpeg" / "ffmpeg"), "ffmpeg binary");
  EXPECT_EQ(
      read(world.resources_folder() / "io.kestro.main-manager/wav-epr/WAV_48_kHz_16_bits.epr"),
      "preset bytes");
  // Staging folders sit beside the final one, so listing the whole root also catches leftovers of
  // the install.
  std::set<std::string> siblings;
  for (const auto& e : fs::directory_iterator(cep_root())) siblings.insert(e.path().filename());
  EXPECT_EQ(siblings, (std::set<std::string>{"io.kestro.staging.main-manager"}));
  // Six characters drop the "value " prefix and leave the JSON. An "error " prefix is just as
  // long, but its text would then fail the lookups below.
  const json installed = json::parse(host_call("host_setup_installation_status").substr(6));
  EXPECT_EQ(installed["installed"], true);
  EXPECT_EQ(installed["installation"]["year"], 2025);
}

TEST_F(HostSetupInstallCommand, SecondPreparationIsRefusedWhileTheServerStalls) {
  world.stall("/manager.zip");
  // This goes through the driver to get a future, because host_call returns the finished answer
  // and would block on the stalled server.
  auto first =
      shell->driver->invoke("onboarding", "host_setup_prepare_resources", {{"host", "ppro"}});
  // Once the server holds the request, the first preparation is surely under way; without this
  // wait the next call could start first and be the one that runs.
  ASSERT_TRUE(world.wait_for_stall());
  const std::string running = R"(error "Adobe Host Setup resource preparation is already running")";
  EXPECT_EQ(host_call("host_setup_prepare_resources"), running);
  // Installing is refused with the same message, so it shares the guard with preparation.
  EXPECT_EQ(host_call("host_setup_install_extension"), running);
  // The first call can finish only after this, and its null answer shows that the refused calls
  // did not disturb it.
  world.release();
  ASSERT_EQ(first.wait_for(vessa::test::kHangGuard), std::future_status::ready);
  EXPECT_EQ(first.get(), fw::Answer(json(nullptr)));
  EXPECT_FALSE(
      fs::exists(cep_root() / "io.kestro.staging.main-manager"));  // prepared, not installed
}

}  // namespace
}  // namespace vessa
