// Preparing and installing a host's resources on a machine of the test's own: a loopback HTTPS
// server, the fake applications folder and a HOME whose Adobe folders receive the installs.
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adobe/paths.hpp"
#include "cep_extension_install/cep_extension_install.hpp"
#include "cep_extension_install/coordinator/commands.hpp"
#include "host_setup_resources/preparation.hpp"
#include "host_setup_resources/world.hpp"
#include "resource_io/extract.hpp"
#include "support/host_world.hpp"
#include "support/zip_builder.hpp"

namespace vessa::host_setup_resources {
namespace {

namespace fs = std::filesystem;
using test_world::read;
using test_world::World;

constexpr const char* kRunning = "Adobe Host Setup resource preparation is already running";

// The CEP install coordinator keeps the first extensions root of the process, so every test here
// shares one HOME and empties its extensions folder first.
const fs::path& shared_home() {
  static const test::TempDir home;
  return home.path();
}

std::string extension(const std::string& version) {
  return test::build_zip({{"CSXS/manifest.xml", "<ExtensionManifest Version=\"" + version + "\"/>"},
                          {"index.html", "manager " + version}});
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

struct SetupWorld : World {
  SetupWorld() : World(shared_home()) {
    fs::remove_all(cep_root());
    add_core_tools();
    activate();
  }
  static fs::path cep_root() { return *adobe::paths::ppro_cep_extensions_root(); }
  void install_premiere() {
    test::HostWorld::install(base / "Applications", "Adobe Premiere Pro 2025");
  }
  void offer_premiere(const std::string& path, const std::string& version) {
    env.set("PPRO_DOWNLOAD_URL", url(path)).set("PPRO_EXTENSION_VERSION", version);
  }
  static std::size_t pending_installs() {
    auto canonical = cep_extension_install::canonicalize_with_missing_tail(cep_root());
    auto coordinator = cep_extension_install::commands::coordinator(*canonical);
    return coordinator ? (*coordinator)->pending().size() : 99;
  }
  adobe::ScopedApplicationsRoot apps{base / "Applications"};
};

TEST(Preparation, HostWordsAndHostsNotInstalled) {
  SetupWorld w;
  for (const char* host : {"", "PPRO", "Aeft", "ppro ", "premiere"}) {
    for (auto op : {&prepare, &install, &ensure_access, &configuration_status}) {
      EXPECT_EQ(op(host).error(), "Native resource preparation requires ppro or aeft") << host;
    }
  }
  EXPECT_TRUE(ensure_access("ppro"));
  EXPECT_EQ(configuration_status("ppro").error(), "Premiere Pro extension resource is unavailable");
  EXPECT_EQ(configuration_status("aeft").error(),
            "io.kestro.manager-aegp.macos-universal resource is unavailable for this platform");
  EXPECT_EQ(w.core_downloads(), 0u);  // the status downloads nothing

  // Not installed: Core resources are brought up to date, nothing of the host is prepared.
  w.offer_premiere("/manager.zip", "1.0.0");
  ASSERT_TRUE(configuration_status("ppro"));
  ASSERT_TRUE(prepare("ppro"));
  EXPECT_EQ(w.core_downloads(), 3u);
  EXPECT_TRUE(fs::exists(w.resources_folder() / "ffmpeg" / "ffmpeg"));
  EXPECT_EQ(names_in(w.setup_root()), (std::set<std::string>{"core"}));
  EXPECT_EQ(install("ppro").error(), "Adobe Host Setup resources were not prepared");
}

TEST(Preparation, PremiereExtensionLandsUnderHome) {
  SetupWorld w;
  w.install_premiere();
  w.serve("/manager.zip", extension("1"));
  w.offer_premiere("/manager.zip", "1.0.0");
  w.env.set("CURRENT_ENV", " production ");
  ASSERT_TRUE(install("ppro")) << install("ppro").error();
  EXPECT_EQ(names_in(w.cep_root()), (std::set<std::string>{"io.kestro.production.main-manager"}));
  EXPECT_EQ(read(w.cep_root() / "io.kestro.production.main-manager" / "index.html"), "manager 1");
  EXPECT_EQ(read(w.resources_folder() / "ffprobe" / "ffprobe"), "ffprobe binary");
  auto listed = prepared_resources("ppro");
  ASSERT_TRUE(listed && *listed);
  ASSERT_EQ((*listed)->size(), 1u);
  EXPECT_EQ((*listed)->front().id, "ppro-main-manager");
  EXPECT_EQ((*listed)->front().path.parent_path(), w.setup_root() / "ppro");

  // A valid list short-circuits the download; a changed archive is fetched again.
  ASSERT_TRUE(prepare("ppro"));
  EXPECT_EQ(w.requests_of("/manager.zip"), 1u);
  test_world::write((*listed)->front().path, "tampered");
  w.env.set("CURRENT_ENV", "prod");
  ASSERT_TRUE(install("ppro"));
  EXPECT_EQ(w.requests_of("/manager.zip"), 2u);
  EXPECT_EQ(names_in(w.cep_root()), (std::set<std::string>{"io.kestro.production.main-manager",
                                                           "io.kestro.staging.main-manager"}));
  EXPECT_EQ(w.core_downloads(), 3u);  // Core stayed current throughout
}

TEST(Preparation, SecondCallerIsRefusedWhileOneRuns) {
  SetupWorld w;
  w.install_premiere();
  w.serve("/manager.zip", extension("1"));
  w.offer_premiere("/manager.zip", "2.0.0");
  w.stall("/manager.zip");
  auto first = std::async(std::launch::async, [] { return prepare("ppro"); });
  ASSERT_TRUE(w.wait_for_stall());
  EXPECT_EQ(prepare("ppro").error(), kRunning);
  EXPECT_EQ(prepare("aeft").error(), kRunning);
  EXPECT_EQ(install("ppro").error(), kRunning);
  w.release();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(install("ppro"));  // the lock is free again
}

TEST(Preparation, CorruptArchiveAbortsAndKeepsTheOldExtension) {
  SetupWorld w;
  w.install_premiere();
  w.serve("/manager.zip", extension("1"));
  w.offer_premiere("/manager.zip", "1.0.0");
  ASSERT_TRUE(install("ppro"));
  const fs::path installed = w.cep_root() / "io.kestro.staging.main-manager";
  ASSERT_EQ(read(installed / "index.html"), "manager 1");

  // The prepared archive goes missing, and the server now sends a broken one.
  std::string corrupt = extension("2");
  corrupt.resize(corrupt.size() / 2);  // the central directory is gone
  w.serve("/manager.zip", corrupt);
  fs::remove((*prepared_resources("ppro"))->front().path);
  auto failed = install("ppro");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Not a zip archive");  // the extraction's own text
  EXPECT_EQ(SetupWorld::pending_installs(), 0u);
  EXPECT_EQ(names_in(w.cep_root()), (std::set<std::string>{"io.kestro.staging.main-manager"}));
  EXPECT_EQ(read(installed / "index.html"), "manager 1");
  EXPECT_EQ(read(installed / "CSXS" / "manifest.xml"), "<ExtensionManifest Version=\"1\"/>");
}

// A commit that answers an error would leave the install pending, so that every later install of
// the folder is refused; it is rolled back instead. Here the error is a page change still under
// way inside the candidate: the candidate stays for it, the commit's answer is given unchanged,
// and the install is dropped, its candidate removed, when that change ends; then the next
// install goes through. The old extension stays throughout.
TEST(Preparation, ACommitErrorRollsTheInstallBackOnceNoPageChangeWorksInIt) {
  SetupWorld w;
  w.install_premiere();
  w.serve("/manager.zip", extension("1"));
  w.offer_premiere("/manager.zip", "1.0.0");
  ASSERT_TRUE(install("ppro"));
  const fs::path installed = w.cep_root() / "io.kestro.staging.main-manager";

  w.serve("/manager.zip", extension("2"));
  fs::remove((*prepared_resources("ppro"))->front().path);
  std::string held;  // the install the page change counts against
  fs::path candidate;
  set_premiere_candidate_fill([&](const fs::path& archive, const fs::path& staging) -> Status {
    if (auto s = resource_io::extract_archive_with_renderer_policy(archive, staging, nullptr); !s)
      return s;
    auto canonical = cep_extension_install::canonicalize_with_missing_tail(staging);
    auto coordinator = cep_extension_install::commands::coordinator(canonical->parent_path());
    if (!coordinator) return fail(coordinator.error());
    auto permit = (*coordinator)->acquire_renderer_mutation(*canonical / "index.html");
    if (!permit || !*permit) return fail("no permit inside the candidate");
    held = **permit;
    candidate = staging;
    return ok();
  });
  auto failed = install("ppro");
  set_premiere_candidate_fill({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "CEP extension activation is already in progress");
  EXPECT_EQ(read(candidate / "index.html"), "manager 2") << "the page change still has its file";
  EXPECT_EQ(read(installed / "index.html"), "manager 1");
  EXPECT_EQ(SetupWorld::pending_installs(), 1u);

  {
    auto canonical = cep_extension_install::canonicalize_with_missing_tail(w.cep_root());
    auto coordinator = cep_extension_install::commands::coordinator(*canonical);
    ASSERT_TRUE(coordinator) << coordinator.error();
    (*coordinator)->release_renderer_mutation(held);
  }
  EXPECT_EQ(SetupWorld::pending_installs(), 0u);
  EXPECT_EQ(names_in(w.cep_root()), (std::set<std::string>{"io.kestro.staging.main-manager"}));
  EXPECT_EQ(read(installed / "index.html"), "manager 1");

  auto again = install("ppro");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read(installed / "index.html"), "manager 2");
}

TEST(Preparation, AfterEffectsListGoesToItsStaging) {
  SetupWorld w;
  test::HostWorld::install(w.base / "Applications", "Adobe After Effects 2025");
  w.slot("adobe:aeft:darwin:io.kestro.manager-aegp.macos-universal",
         w.serve("/plugin.zip", "plugin"), "2.0");
  w.slot("app:resource:io.kestro.aeft.main.macos-universal", w.serve("/main.zip", "main"), "3.0");
  w.activate();
  EXPECT_EQ(install("aeft").error(), "After Effects plug-in staging is unavailable");

  std::vector<PreparedResource> staged;
  set_aeft_staging([&](const std::vector<PreparedResource>& list) {
    staged = list;
    return fail("staging refused");
  });
  EXPECT_EQ(install("aeft").error(), "staging refused");  // answered unchanged
  set_aeft_staging({});
  ASSERT_EQ(staged.size(), 2u);
  EXPECT_EQ(staged[0].id, "io.kestro.manager-aegp.macos-universal");
  EXPECT_EQ(staged[0].version, "2.0");
  EXPECT_EQ(read(staged[0].path), "plugin");
  EXPECT_EQ(staged[1].id, "io.kestro.aeft.main.macos-universal");
  EXPECT_EQ(read(staged[1].path), "main");
  EXPECT_EQ(w.requests_of("/plugin.zip"), 1u);  // the second install found the list valid
}

}  // namespace
}  // namespace vessa::host_setup_resources
