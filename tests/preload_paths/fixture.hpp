/*
 * Puts in place the process-wide state that the path policy reads: environment variables, the CEP
 * services and the table of pending installs. PolicyWorld sets it up in its constructor and clears
 * it in its destructor, so only one may be alive at a time. Tests move installs through their
 * phases with its methods and read the permit counters to see whether permits were released.
 */
#pragma once
// A user-data directory with a resources root, a home with a Premiere Pro CEP extensions folder,
// and a CEP install double that grants permits inside one staging folder.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "base/env.hpp"
#include "preload/paths/install_model.hpp"
#include "preload/paths/paths.hpp"
#include "preload/paths/policy.hpp"
#include "support/temp_dir.hpp"

namespace vessa::preload::test_fixture {

namespace fs = std::filesystem;

// The live count falls when a permit is destroyed while granted only rises, so granted above zero
// with live at zero means permits were given out and all returned.
struct LivePermits {
  std::atomic<int> live{0};
  std::atomic<int> granted{0};
};

class CountedPermit final : public paths::CepRendererMutationPermit {
 public:
  explicit CountedPermit(std::shared_ptr<LivePermits> counts) : counts_(std::move(counts)) {
    ++counts_->live;
    ++counts_->granted;
  }
  ~CountedPermit() override { --counts_->live; }

 private:
  std::shared_ptr<LivePermits> counts_;
};

inline const std::string kSuffix = ".kestro-staging-resource-candidate";

class PolicyWorld {
 public:
  PolicyWorld() {
    // Resolved first because the policy answers with link-free paths, which the tests compare with
    // these.
    base = fs::canonical(dir.path());
    user_data = base / "ud";
    root = user_data / "resources";
    home = base / "home";
    cep_root = home / "Library" / "Application Support" / "Adobe" / "CEP" / "extensions";
    cep_stage = cep_root / ".ppro-stage";
    outside = base / "out";
    for (const auto& d : {root / "p", cep_root / "ext", cep_stage, outside})
      fs::create_directories(d);
    env.set("KESTRO_USER_DATA_DIR", user_data.string())
        .set("HOME", home.string())
        .set("USERPROFILE", std::nullopt);
    auto counts = permits;
    fs::path stage = cep_stage;
    paths::set_cep_services(paths::CepServices{
        nullptr, [counts, stage](const fs::path& path) -> Result<paths::MutationPermit> {
          // An empty permit is a successful answer that grants nothing, so refusing the change is
          // left to the policy.
          if (!paths::path_is_within_root(path, stage)) return paths::MutationPermit();
          return paths::MutationPermit(std::make_unique<CountedPermit>(counts));
        }});
  }
  ~PolicyWorld() {
    paths::set_cep_services({});
    // The table outlives this object, so an install left in it would be visible to the next test.
    auto installs = resource_install::model::resource_installs().lock("poisoned");
    if (installs) (*installs)->clear();
  }

  // The id is the table's key, so a test with two installs must give each its own.
  void open_install(const fs::path& staging, const std::string& id = "test-transaction-0001") {
    auto installs = resource_install::model::resource_installs().lock("poisoned");
    (*installs)->emplace(id, resource_install::model::PendingResourceInstall{
                                 staging, root, staging.parent_path() / "target", id,
                                 resource_install::model::ResourceInstallPhase::Open});
  }
  void set_phase(const std::string& id, resource_install::model::ResourceInstallPhase phase) {
    auto installs = resource_install::model::resource_installs().lock("poisoned");
    (*installs)->at(id).phase = phase;
  }

  test::TempDir dir;
  base::env::ScopedOverride env;
  fs::path base, user_data, root, home, cep_root, cep_stage, outside;
  std::shared_ptr<LivePermits> permits = std::make_shared<LivePermits>();
};

}  // namespace vessa::preload::test_fixture
