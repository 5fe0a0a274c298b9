#pragma once

// The Core media resources every host shares (ffmpeg, ffprobe and the WAV export preset): which
// they are, the preparation that fetches and installs what is missing or outdated below the
// user-data directory's "resources", and the Core manifest ("resources/manifest.json") that
// records the installed version per key. Every read-modify-write of that manifest and every Core
// install runs under one process-wide lock, which a preparation holds for its whole run.
//
// The manifest is a JSON object of at most 64 KiB, written pretty (two spaces, keys in byte
// order) through a private temporary sibling and `replace_file`. Members this module does not
// write are read and written back as they are. A damaged manifest is never repaired in place: it
// is moved aside as "manifest.corrupt-{millis}-{uuid}.json" (mode 0600) and the next preparation
// installs everything again.
//
// Texts: "Core resource manifest lock is unavailable", "Core resource manifest has no parent",
// "Core resource root must be a regular non-symbolic-link directory", "Core resource manifest
// must be a regular non-symbolic-link file", "Core resource manifest exceeds the 64 KiB limit",
// "failed to inspect Core resource manifest: {}", "{}; failed to preserve corrupt Core resource
// manifest: {}", "failed to make corrupt Core manifest backup private: {}", the system's texts,
// and the catalog's, download's and install transactions' texts unchanged.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/sync.hpp"
#include "host_setup_resources/catalog.hpp"

namespace vessa::host_setup_resources::core_resources {

inline constexpr std::size_t kMaxManifestBytes = 65'536;

enum class CoreResourceKind { archive, direct };

struct CoreResource {
  NativeHostResource resource;
  std::string installed_file;
  std::string destination;  // below the resources folder
  std::string key;          // the tool id and the manifest member
  std::optional<std::string> direct_file_name;
  CoreResourceKind kind = CoreResourceKind::archive;
};

using CoreManifest = std::map<std::string, nlohmann::json, std::less<>>;

// ffmpeg, ffprobe (both darwin x64), wav-epr, in this order.
Result<std::vector<CoreResource>> core_resources();
Status prepare_core_resources(const std::filesystem::path& download_directory);
Result<CoreManifest> read_core_manifest_from(const std::filesystem::path& path);
Status write_core_manifest_to(const std::filesystem::path& path, const CoreManifest& manifest);

// RESOURCE_MANIFEST_LOCK: every Core install and manifest update runs under it; the After
// Effects activation holds it for its whole run too. Waited for; a holder that threw leaves it
// poisoned ("Core resource manifest lock is unavailable"), since the manifest on disk may then be
// half-updated.
using ManifestGuard = base::Poisonable<std::monostate>::Guard;
Result<ManifestGuard> lock_manifest();

}  // namespace vessa::host_setup_resources::core_resources
