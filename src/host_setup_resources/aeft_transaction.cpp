/*
 * Installs the After Effects plug-in, its main library and their manifest versions as one unit
 * that is undone when a step fails. Staging unpacks and checks the archives in a fresh folder and
 * records it as pending; activation repairs what an interrupted run left, prepares every swap,
 * activates them in order and commits only when all have succeeded. Both phases share the state
 * behind state_, and activation also holds the manifest lock. A failed activation leaves the
 * install pending, so staging need not be repeated.
 */
#include "host_setup_resources/aeft_transaction.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "adobe/paths.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "resource_io/extract.hpp"
#include "runtime_paths/runtime_paths.hpp"

namespace vessa::host_setup_resources::aeft_transaction {
namespace {

constexpr std::string_view kStateUnavailable = "After Effects install state is unavailable";
constexpr std::string_view kManifestLockUnavailable = "Core resource manifest lock is unavailable";
constexpr std::string_view kLegacyLibrary = "libaeft_manager_core.dylib";
// The zero bytes at both ends make the match a whole C string: "staging" inside a longer word does
// not count. The array keeps those zeros as data, where a plain C string would end at the first.
constexpr std::array<char, 9> kLegacyMarker = {'\0', 's', 't', 'a', 'g', 'i', 'n', 'g', '\0'};
constexpr std::size_t kMarkerBlock = 65'536;

Error system_failure(int error) {
  return fail(base::os_error(error));
}

// Returns 0 or the errno value. A symbolic link is reported as a link, never as its target, and
// the directory and file checks below rely on that.
int lstat_status(const fs::path& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

bool is_real_directory(const fs::path& path) {
  struct stat st {};
  return lstat_status(path, st) == 0 && S_ISDIR(st.st_mode);
}

// The pointer refers into the caller's span and lives no longer than it; null means no such id,
// and the first match wins.
const PreparedResource* find_resource(std::span<const PreparedResource> prepared,
                                      std::string_view id) {
  auto it = std::find_if(prepared.begin(), prepared.end(),
                         [id](const PreparedResource& r) { return r.id == id; });
  return it == prepared.end() ? nullptr : &*it;
}

// The staged files of one install, or the first failure of unpacking and checking them.
Result<PendingAeftInstall> unpack(const PreparedResource& manager, const PreparedResource& main,
                                  const aeft_layout::AeftArtifactLayout& layout,
                                  const fs::path& root) {
  // Each archive gets its own folder, so that each can be checked for holding exactly one entry.
  if (auto s = resource_io::extract_archive_with_renderer_policy(manager.path, root / "manager",
                                                                 nullptr);
      !s)
    return fail(s.error());
  if (auto s = resource_io::extract_archive_with_renderer_policy(main.path, root / "main", nullptr);
      !s)
    return fail(s.error());
  auto plugin = exact_extracted_leaf(root / "manager", layout.plugin_bundle, true);
  if (!plugin) return fail(plugin.error());
  auto library = exact_extracted_leaf(root / "main", layout.main_library, false);
  if (!library) return fail(library.error());
  // Both leaf paths lie inside root, which therefore has to stay on disk until the install is
  // activated or replaced.
  return PendingAeftInstall{*plugin, manager.version, *library, main.version, root};
}

// The checks of a legacy bundle before it is moved aside, and the removal that moves it.
Result<PreparedLeafRemoval> prepare_legacy_removal(const fs::path& legacy, const LeafFileOps& ops) {
  // Nothing is moved here; the caller does that with move_aside once every other part is prepared.
  struct stat st {};
  if (int error = lstat_status(legacy, st); error != 0) return system_failure(error);
  if (!S_ISDIR(st.st_mode)) return fail("legacy After Effects install destination is unsafe");
  const fs::path parent = legacy.parent_path();
  if (parent.empty()) return fail("legacy After Effects install destination has no parent");
  if (int error = lstat_status(parent, st); error != 0) return system_failure(error);
  if (!S_ISDIR(st.st_mode)) return fail("legacy After Effects install parent is unsafe");
  const std::string name = legacy.filename().string();
  if (name.empty() || !base::utf8::is_valid(name))
    return fail("legacy After Effects install destination has no valid name");
  auto id = fresh_identifier();
  if (!id) return fail(id.error());
  // The backup sits beside the bundle, under a name made from the bundle's own name and a fresh
  // identifier.
  return PreparedLeafRemoval(legacy, parent / backup_name(name, *id), ops);
}

// Writes the updated manifest beside the manifest and prepares its swap; the written source is
// removed whatever happened, the swap holding its own copy.
Result<PreparedLeafSwap> prepare_manifest_swap(const fs::path& manifest_path,
                                               const core_resources::CoreManifest& updated,
                                               const CoreManifestAccess& manifest,
                                               const LeafFileOps& ops) {
  const fs::path parent = manifest_path.parent_path();
  if (parent.empty()) return fail("Core resource manifest has no parent");
  auto id = fresh_identifier();
  if (!id) return fail(id.error());
  // The recovery sweep finds leftovers by this exact pattern, so a change to the name has to be
  // made there too.
  const fs::path source = parent / fmt::format(".manifest.{}.kestro-aeft-source", *id);
  // The inner function gathers both failure paths into one result, so the removal below runs after
  // either of them.
  auto swap = [&]() -> Result<PreparedLeafSwap> {
    if (auto written = manifest.write_to(source, updated); !written) return fail(written.error());
    return PreparedLeafSwap::prepare(source, manifest_path, ops);
  }();
  (void)remove_file_or_directory(source);  // a leftover source is never read again
  return swap;
}

// The process-wide manifest access, swapped in at start-up.
std::mutex& access_mutex() {
  static std::mutex mutex;
  return mutex;
}
CoreManifestAccess& installed_access() {
  static CoreManifestAccess access;
  return access;
}
// Hands out a copy, so the mutex is free again before any of the callbacks runs.
CoreManifestAccess current_access() {
  std::lock_guard lock(access_mutex());
  return installed_access();
}

}  // namespace

// Takes effect for process_install even after that object exists, because its callbacks look the
// access up on each call.
void set_core_manifest_access(CoreManifestAccess access) {
  std::lock_guard lock(access_mutex());
  installed_access() = std::move(access);
}

AeftInstall::AeftInstall(CoreManifestAccess manifest, LeafFileOps ops)
    : manifest_(std::move(manifest)), ops_(std::move(ops)) {}

// Prepares a new pending install and replaces the previous one only at the very end, so a staging
// that fails leaves an earlier pending install usable.
Status AeftInstall::stage(std::span<const PreparedResource> prepared) {
  const PreparedResource* manager = find_resource(prepared, kManagerResourceId);
  if (!manager) return fail(fmt::format("prepared {} resource is unavailable", kManagerResourceId));
  const PreparedResource* main = find_resource(prepared, kMainResourceId);
  if (!main) return fail(fmt::format("prepared {} resource is unavailable", kMainResourceId));
  auto layout = aeft_layout::aeft_artifact_layout("darwin", aeft_layout::production_environment());
  if (!layout) return fail(layout.error());
  auto user_data = runtime_paths::initialized_user_data_directory();
  if (!user_data) return fail(user_data.error());
  // With a folder of its own, a staging cannot mix its files with those of an earlier one.
  auto id = fresh_identifier();
  if (!id) return fail(id.error());
  const fs::path root = *user_data / "host-setup-resources" / "aeft" / "validated" / *id;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return system_failure(ec.value());

  auto staged = unpack(*manager, *main, *layout, root);
  // The versions go into the manifest at activation, so an empty one is refused while nothing is
  // installed yet.
  if (staged && (staged->manager_version.empty() || staged->main_version.empty()))
    staged = fail("After Effects resource versions are unavailable");
  if (!staged) {
    (void)remove_file_or_directory(root);  // nothing of a failed staging is kept
    return fail(staged.error());
  }

  // Locked only after the unpacking, so a slow extraction does not block an activation or a
  // pending query.
  auto state = state_.lock(kStateUnavailable);
  if (!state) {
    (void)remove_file_or_directory(root);  // an unusable state can never activate it
    return fail(state.error());
  }
  auto& current = **state;
  // The replaced install's folder has no other owner and would stay on disk for good.
  if (current && current->pending) (void)remove_file_or_directory(current->pending->staging_root);
  current = State{std::move(*staged)};
  return {};
}

// Holds the state lock to the end, so a concurrent stage cannot delete the staged files during the
// transaction, and a second activation waits and then finds nothing pending.
Status AeftInstall::activate() {
  auto state = state_.lock(kStateUnavailable);
  if (!state) return fail(state.error());
  auto& current = **state;
  // Never staged is an error, while staged and already activated is a success, which makes a
  // repeated call harmless.
  if (!current) return fail("After Effects resources were not staged for activation");
  if (!current->pending) return {};
  const PendingAeftInstall install = *current->pending;

  auto root = adobe::paths::ensure_aeft_host_setup_access();
  if (!root) return fail(root.error());
  const bool production = aeft_layout::production_environment();
  auto layout = aeft_layout::aeft_artifact_layout("darwin", production);
  if (!layout) return fail(layout.error());

  // An empty std::function would throw when called, so it is tested first.
  if (!manifest_.lock) return fail(std::string(kManifestLockUnavailable));
  // Kept until the function returns, so it spans the recovery as well as the reading, updating and
  // swapping of the manifest.
  auto manifest_lock = manifest_.lock();
  if (!manifest_lock) return fail(std::string(kManifestLockUnavailable));
  auto user_data = runtime_paths::initialized_user_data_directory();
  if (!user_data) return fail(user_data.error());
  const fs::path manifest_path = *user_data / "resources" / "manifest.json";
  // Before the legacy check: a legacy bundle moved aside by a killed activation is back first.
  if (auto repaired = recover_interrupted_aeft_activation(*root, *layout, manifest_path, ops_);
      !repaired)
    return repaired;
  std::optional<fs::path> legacy;
  // A production activation leaves the legacy bundle alone; otherwise it is moved only if it
  // carries the staging marker.
  if (!production && is_legacy_manager(*root / kLegacyPluginName))
    legacy = *root / kLegacyPluginName;

  if (auto done = activate_aeft_transaction_at(install, *root, *layout, legacy, manifest_path,
                                               manifest_, ops_);
      !done)
    return done;  // still pending: the next activation retries with the same staged files
  (void)remove_file_or_directory(install.staging_root);  // its files are in place now
  // The outer state stays set, which is how the next activation tells "done" from "never staged".
  current->pending.reset();
  return {};
}

// Returns a copy; an unusable state reads as nothing pending, not as an error.
std::optional<PendingAeftInstall> AeftInstall::pending() const {
  auto state = state_.lock(kStateUnavailable);
  if (!state || !**state) return std::nullopt;
  return (**state)->pending;
}

AeftInstall& process_install() {
  // The callbacks fetch the current access each time, so the object may be built before the access
  // is set. Until then they return an error, where calling an empty function would throw.
  static AeftInstall install(CoreManifestAccess{
      [] {
        auto access = current_access();
        if (!access.lock)
          return Result<std::shared_ptr<void>>(fail(std::string(kManifestLockUnavailable)));
        return access.lock();
      },
      [](const fs::path& path) {
        auto access = current_access();
        if (!access.read_from)
          return Result<core_resources::CoreManifest>(fail(std::string(kManifestLockUnavailable)));
        return access.read_from(path);
      },
      [](const fs::path& path, const core_resources::CoreManifest& value) {
        auto access = current_access();
        if (!access.write_to) return Status(fail(std::string(kManifestLockUnavailable)));
        return access.write_to(path, value);
      }});
  return install;
}

Status stage_aeft_install(std::span<const PreparedResource> prepared) {
  return process_install().stage(prepared);
}

Status activate_pending_aeft_install() {
  return process_install().activate();
}

// Runs in two halves: everything that can be checked or copied is prepared first, and only then
// are the live leaves changed. The caller holds the manifest lock, since the manifest is read here
// and replaced later.
Status activate_aeft_transaction_at(const PendingAeftInstall& install, const fs::path& root,
                                    const aeft_layout::AeftArtifactLayout& layout,
                                    const std::optional<fs::path>& legacy_plugin,
                                    const fs::path& manifest_path,
                                    const CoreManifestAccess& manifest, const LeafFileOps& ops) {
  const fs::path extensions = root / "extensions";
  struct stat st {};
  if (int error = lstat_status(extensions, st); error != 0)
    return fail(fmt::format("After Effects extensions directory is unavailable: {}",
                            base::os_error(error)));
  if (!S_ISDIR(st.st_mode)) return fail("After Effects extensions directory is unsafe");

  // Declared in the order of preparation: whatever is still unfinished when this function
  // returns rolls itself back in the reverse order.
  auto main_swap =
      PreparedLeafSwap::prepare(install.main_library, extensions / layout.main_library, ops);
  if (!main_swap) return fail(main_swap.error());
  auto manager_swap =
      PreparedLeafSwap::prepare(install.manager_plugin, root / layout.plugin_bundle, ops);
  if (!manager_swap) return fail(manager_swap.error());
  std::optional<PreparedLeafRemoval> legacy;
  if (legacy_plugin) {
    auto removal = prepare_legacy_removal(*legacy_plugin, ops);
    if (!removal) return fail(removal.error());
    legacy.emplace(std::move(*removal));
  }
  auto read = manifest.read_from(manifest_path);
  if (!read) return fail(read.error());
  core_resources::CoreManifest updated = std::move(*read);
  // Only these two entries change; the other resources' versions are carried over as read.
  updated["aeft-manager-aegp"] = install.manager_version;
  updated["aeft-main-extension"] = install.main_version;
  auto manifest_swap = prepare_manifest_swap(manifest_path, updated, manifest, ops);
  if (!manifest_swap) return fail(manifest_swap.error());

  // Each step runs only if the one before succeeded. The manifest comes last, so it does not name
  // the new versions before their files are in place.
  Status activated = main_swap->activate();
  if (activated) activated = manager_swap->activate();
  if (activated && legacy) activated = legacy->move_aside();
  if (activated) activated = manifest_swap->activate();
  if (activated) {
    // Commits start only after all activations have succeeded, because from here on there is no
    // path back to the rollback.
    manifest_swap->commit();
    if (legacy) legacy->commit();
    manager_swap->commit();
    main_swap->commit();
    return {};
  }

  // Every part is rolled back even if an earlier rollback fails, in the reverse order of
  // activation, and the failures are collected. Parts whose activation was never reached are
  // rolled back too, so rollback has to accept them.
  std::vector<std::string> failed;
  auto undo = [&failed](std::string_view label, Status rolled_back) {
    if (!rolled_back) failed.push_back(fmt::format("{}: {}", label, rolled_back.error()));
  };
  undo("manifest", manifest_swap->rollback());
  if (legacy) undo("legacy manager", legacy->rollback());
  undo("manager", manager_swap->rollback());
  undo("main extension", main_swap->rollback());
  // A complete rollback returns the activation's own error unchanged. Otherwise the failed parts
  // are added, as in "X; After Effects activation rollback failed: manager: Y, main extension: Z".
  if (failed.empty()) return activated;
  return fail(fmt::format("{}; After Effects activation rollback failed: {}", activated.error(),
                          fmt::join(failed, ", ")));
}

// Repairs each leaf the transaction can touch, then sweeps stray manifest sources. It must run
// under the manifest lock and before new swaps are prepared, or it could take a running
// activation's files for leftovers.
Status recover_interrupted_aeft_activation(const fs::path& root,
                                           const aeft_layout::AeftArtifactLayout& layout,
                                           const fs::path& manifest_path, const LeafFileOps& ops) {
  std::vector<fs::path> leaves{root / layout.plugin_bundle};
  // Avoids repairing the same path twice when the layout's bundle already has the legacy name.
  if (layout.plugin_bundle != kLegacyPluginName) leaves.push_back(root / kLegacyPluginName);
  // Never through a link: the transaction refuses such an extensions folder anyway.
  if (is_real_directory(root / "extensions"))
    leaves.push_back(root / "extensions" / layout.main_library);
  leaves.push_back(manifest_path);
  for (const auto& leaf : leaves) {
    if (auto repaired = recover_leaf_siblings(leaf, ops); !repaired) return repaired;
  }
  // A manifest source is removed right after its swap is prepared; one that stayed was never read.
  std::error_code ec;
  fs::directory_iterator it(manifest_path.parent_path(), ec);
  // The sweep is only tidying, so an unreadable folder does not fail the activation; the leaves
  // are already repaired.
  if (ec) return {};
  constexpr std::string_view kPrefix = ".manifest.";
  constexpr std::string_view kSuffix = ".kestro-aeft-source";
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length must be 10 + 32 + 19 = 61 characters. Testing it first also keeps prefix and
    // suffix from overlapping and makes the substr below valid.
    if (name.size() != kPrefix.size() + 32 + kSuffix.size() || !name.starts_with(kPrefix) ||
        !name.ends_with(kSuffix))
      continue;
    const std::string_view id = std::string_view(name).substr(kPrefix.size(), 32);
    // Uppercase letters or other characters in the identifier leave the file alone.
    if (std::all_of(id.begin(), id.end(),
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      (void)ops.remove(it->path());
  }
  return {};
}

// Returns the folder's single entry, provided it has the expected name and type. Any extra entry,
// even a hidden file, is refused.
Result<fs::path> exact_extracted_leaf(const fs::path& folder, std::string_view expected,
                                      bool directory) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return system_failure(ec.value());
  std::vector<fs::path> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) entries.push_back(it->path());
  // A listing that breaks off ends the loop as well, so the error is checked before the partial
  // list is judged.
  if (ec) return system_failure(ec.value());
  // The size test comes first because front() on an empty list is undefined.
  if (entries.size() != 1 || base::utf8::to_valid(entries.front().filename().string()) != expected)
    return fail(fmt::format("After Effects archive must contain only {}", expected));
  struct stat st {};
  if (int error = lstat_status(entries.front(), st); error != 0) return system_failure(error);
  // The status is that of the entry itself, so a symbolic link fails for either type.
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return fail(fmt::format("After Effects archive entry {} has the wrong type", expected));
  return entries.front();
}

// Checks each level separately, since a link at any of them would lead the search outside the
// bundle. Whatever is missing or of the wrong type means "not legacy", not an error.
bool is_legacy_manager(const fs::path& legacy_plugin) {
  const fs::path frameworks = legacy_plugin / "Contents" / "Frameworks";
  if (!is_real_directory(legacy_plugin) || !is_real_directory(legacy_plugin / "Contents") ||
      !is_real_directory(frameworks))
    return false;
  struct stat st {};
  const fs::path library = frameworks / kLegacyLibrary;
  if (lstat_status(library, st) != 0 || !S_ISREG(st.st_mode)) return false;
  return contains_legacy_marker(library);
}

// Searches in blocks of 65,536 bytes and carries the tail of each into the next, so the memory
// used does not grow with the library.
bool contains_legacy_marker(const fs::path& library) {
  // O_NOFOLLOW makes the open fail if the library has become a link since it was checked, and
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  int fd = ::open(library.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // A marker cut by a block edge has at most 8 of its 9 bytes in the earlier block, so carrying 8
  // is enough and cannot hold a whole marker again.
  constexpr std::size_t kCarry = kLegacyMarker.size() - 1;
  std::vector<char> window(kCarry + kMarkerBlock);
  std::size_t carried = 0;
  bool found = false;
  for (;;) {
    ssize_t got = ::read(fd, window.data() + carried, kMarkerBlock);
    // An interrupted read has delivered nothing and is simply repeated with the carried bytes
    // intact.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of file, or a read error: no marker either way
    const auto filled = window.begin() + static_cast<std::ptrdiff_t>(carried + got);
    // The search stops at the filled part, so stale bytes from an earlier, longer read cannot
    // match.
    if (std::search(window.begin(), filled, kLegacyMarker.begin(), kLegacyMarker.end()) != filled) {
      found = true;
      break;
    }
    // Reads may be short: after a first read of 3 bytes all 3 are kept, and after a full block
    // just the last 8.
    const std::size_t keep = std::min(kCarry, carried + static_cast<std::size_t>(got));
    std::copy(filled - static_cast<std::ptrdiff_t>(keep), filled, window.begin());
    carried = keep;
  }
  ::close(fd);
  return found;
}

}  // namespace vessa::host_setup_resources::aeft_transaction
