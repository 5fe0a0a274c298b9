#pragma once

// The After Effects side of host setup, in two steps. Staging unpacks the verified manager
// plug-in and main library archives into a private staging root in the user-data directory and
// records them as this process's pending install; nothing outside the user-data directory is
// touched. Activation, run while After Effects is closed, places the staged bundle and library in
// the maker's MediaCore folder and records their versions in the Core resource manifest as one
// transaction: every replaced item stays at a backup sibling until every step has succeeded, and
// a failed step undoes every step, last first. A non-production build also retires the legacy
// manager bundle whose core library carries the non-production marker.
//
// The install state lives in memory only: a process that ends before activating leaves its
// staging root behind unused, and the next process stages again. A process killed during an
// activation leaves each item whole at its place or its backup sibling; the next staging and
// activation put the new version in place whole.
//
// Texts (besides those of the leaf swaps and of the services used, passed on unchanged):
// "prepared {} resource is unavailable", "After Effects archive must contain only {}", "After
// Effects archive entry {} has the wrong type", "After Effects resource versions are
// unavailable", "After Effects install state is unavailable", "After Effects resources were not
// staged for activation", "Core resource manifest lock is unavailable", "After Effects extensions
// directory is unavailable: {}", "After Effects extensions directory is unsafe", "legacy After
// Effects install destination is unsafe", "legacy After Effects install destination has no
// parent", "legacy After Effects install parent is unsafe", "legacy After Effects install
// destination has no valid name", "Core resource manifest has no parent", and "{}; After Effects
// activation rollback failed: {}" with each failed rollback as "{label}: {text}" (labels
// "manifest", "legacy manager", "manager", "main extension") joined by ", ".

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/sync.hpp"
#include "host_setup_resources/aeft_layout.hpp"
#include "host_setup_resources/core_resources.hpp"
#include "host_setup_resources/downloads.hpp"
#include "host_setup_resources/leaf_swap.hpp"

namespace vessa::host_setup_resources::aeft_transaction {

struct PendingAeftInstall {
  fs::path manager_plugin;  // staging root/"manager"/<plug-in bundle name>
  std::string manager_version;
  fs::path main_library;  // staging root/"main"/<main library name>
  std::string main_version;
  fs::path staging_root;
};

// The Core resource manifest as activation uses it; the Core media resources own the manifest
// and its lock. `lock` waits for the lock and answers a holder that releases it when destroyed,
// or the lock's own text; `read_from` answers the manifest's members (none for a missing file);
// `write_to` writes a manifest whole to a path.
struct CoreManifestAccess {
  std::function<Result<std::shared_ptr<void>>()> lock;
  std::function<Result<core_resources::CoreManifest>(const fs::path&)> read_from;
  std::function<Status(const fs::path&, const core_resources::CoreManifest&)> write_to;
};
// The process-wide manifest access that `activate_pending_aeft_install` uses, installed at
// start-up. Without one, activation answers "Core resource manifest lock is unavailable".
void set_core_manifest_access(CoreManifestAccess access);

inline constexpr std::string_view kManagerResourceId = "io.kestro.manager-aegp.macos-universal";
inline constexpr std::string_view kMainResourceId = "io.kestro.aeft.main.macos-universal";
inline constexpr std::string_view kLegacyPluginName = "KestroAeftManager.plugin";

// The install state of one process: none (nothing staged), pending or activated.
class AeftInstall {
 public:
  explicit AeftInstall(CoreManifestAccess manifest, LeafFileOps ops = system_leaf_file_ops());

  // The verified archives of the manager plug-in and the main library, found by catalog id.
  Status stage(std::span<const PreparedResource> prepared);
  Status activate();

  // Whether an install is pending, and which (for observers).
  std::optional<PendingAeftInstall> pending() const;

 private:
  struct State {
    std::optional<PendingAeftInstall> pending;  // none once activated
  };
  CoreManifestAccess manifest_;
  LeafFileOps ops_;
  mutable base::Poisonable<std::optional<State>> state_;
};

// The process-wide install state (AEFT_INSTALL_STATE), made on first use.
AeftInstall& process_install();
Status stage_aeft_install(std::span<const PreparedResource> prepared);
Status activate_pending_aeft_install();

// The transaction itself with every place given: the pending install, the MediaCore root, the
// names, the legacy bundle to retire (when one was found) and the Core manifest path.
Status activate_aeft_transaction_at(const PendingAeftInstall& install, const fs::path& root,
                                    const aeft_layout::AeftArtifactLayout& layout,
                                    const std::optional<fs::path>& legacy_plugin,
                                    const fs::path& manifest_path,
                                    const CoreManifestAccess& manifest,
                                    const LeafFileOps& ops = system_leaf_file_ops());

// What an activation killed part-way left behind, repaired before the next one: at the manager
// bundle, the production bundle name (also the legacy bundle's), the main library and the Core
// manifest, a lone backup goes back in place of a missing item, every other candidate and backup
// sibling of those items is removed, and so is a manifest source left beside the manifest. The
// caller holds the Core manifest lock. A failed restore is the answer.
Status recover_interrupted_aeft_activation(const fs::path& root,
                                           const aeft_layout::AeftArtifactLayout& layout,
                                           const fs::path& manifest_path,
                                           const LeafFileOps& ops = system_leaf_file_ops());

// The single entry of `folder`, which must be named `expected` and be a real folder (when
// `directory`) or a regular file.
Result<fs::path> exact_extracted_leaf(const fs::path& folder, std::string_view expected,
                                      bool directory);

// Whether the bundle at `legacy_plugin` is the legacy manager: real folders down to
// "Contents/Frameworks" and a regular "libaeft_manager_core.dylib" holding the non-production
// marker. Any error means no.
bool is_legacy_manager(const fs::path& legacy_plugin);
// Whether the file holds the marker NUL "staging" NUL, read in 65,536-byte blocks with the last
// 8 bytes carried over so a marker across two blocks is found. A read error means no.
bool contains_legacy_marker(const fs::path& library);

}  // namespace vessa::host_setup_resources::aeft_transaction
