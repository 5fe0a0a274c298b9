#pragma once

// A home folder and a user-data directory for After Effects installs: archives of a given
// version, an installed version in the MediaCore folder, the legacy bundle, a Core manifest kept
// in a plain JSON file, and readers that tell whether an item holds one version whole.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "host_setup_resources/aeft_transaction.hpp"
#include "support/zip_builder.hpp"

namespace vessa::test::aeft {

namespace fs = std::filesystem;
namespace tx = vessa::host_setup_resources::aeft_transaction;
namespace core_resources = vessa::host_setup_resources::core_resources;
using vessa::host_setup_resources::PreparedResource;
using vessa::host_setup_resources::sha256_file;

inline constexpr const char* kBundle = "KestroAeftManagerStaging.plugin";
inline constexpr const char* kLibrary = "io.kestro.aeft.staging.main.dylib";
inline constexpr const char* kLegacy = "KestroAeftManager.plugin";

inline void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names in a folder.
inline std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// A bundle of one version: two files that must agree.
inline void write_bundle(const fs::path& bundle, const std::string& version) {
  put(bundle / "Contents" / "Info.plist", version);
  put(bundle / "Contents" / "MacOS" / "core", version);
}

// The version a bundle holds whole, "torn" when its files disagree, "" when it is absent.
inline std::string bundle_version(const fs::path& bundle) {
  if (!fs::exists(bundle)) return "";
  auto plist = slurp(bundle / "Contents" / "Info.plist");
  auto core = slurp(bundle / "Contents" / "MacOS" / "core");
  return plist == core ? plist : "torn";
}

// The manifest's two After Effects versions and its other members, as a text for comparing.
inline std::string manifest_text(const fs::path& manifest) {
  if (!fs::exists(manifest)) return "";
  return base::json::Json::parse(slurp(manifest)).dump();
}

// The Core manifest in a plain file, behind a plain mutex.
inline tx::CoreManifestAccess file_manifest() {
  auto mutex = std::make_shared<std::mutex>();
  return tx::CoreManifestAccess{
      [mutex]() -> vessa::Result<std::shared_ptr<void>> {
        auto lock = std::make_shared<std::unique_lock<std::mutex>>(*mutex);
        return std::shared_ptr<void>(lock);
      },
      [](const fs::path& path) -> vessa::Result<core_resources::CoreManifest> {
        core_resources::CoreManifest manifest;
        if (!fs::exists(path)) return manifest;
        const auto object = base::json::Json::parse(slurp(path));
        for (const auto& [key, value] : object.items()) manifest.emplace(key, value);
        return manifest;
      },
      [](const fs::path& path, const core_resources::CoreManifest& manifest) -> vessa::Status {
        put(path, base::json::Json(manifest).dump(2));
        return {};
      }};
}

// A downloaded archive as staging receives it, with the digest of its bytes.
inline PreparedResource prepared(std::string id, const fs::path& archive, std::string version) {
  return {std::move(id), archive, sha256_file(archive).value_or(""), std::move(version)};
}

struct AeftWorld {
  explicit AeftWorld(const fs::path& base)
      : home(base / "home"),
        data(base / "data"),
        root(home / "Library" / "Application Support" / "Adobe" / "Common" / "Plug-ins" / "7.0" /
             "MediaCore" / "kestro.example"),
        manifest(data / "resources" / "manifest.json"),
        archives(base / "archives") {
    fs::create_directories(data);
    fs::create_directories(archives);
  }

  // HOME and the user-data directory for this process or a child.
  [[nodiscard]] std::vector<std::string> environment() const {
    return {"HOME=" + home.string(), "KESTRO_USER_DATA_DIR=" + data.string(), "PATH=/usr/bin:/bin"};
  }

  [[nodiscard]] fs::path bundle() const { return root / kBundle; }
  [[nodiscard]] fs::path library() const { return root / "extensions" / kLibrary; }
  [[nodiscard]] fs::path legacy() const { return root / kLegacy; }

  // The two verified archives of one version, as staging receives them.
  [[nodiscard]] std::vector<PreparedResource> archives_of(const std::string& version) const {
    auto manager = archives / ("manager-" + version + ".zip");
    auto main = archives / ("main-" + version + ".zip");
    write_zip(manager, {{std::string(kBundle) + "/Contents/Info.plist", version},
                        {std::string(kBundle) + "/Contents/MacOS/core", version}});
    write_zip(main, {{kLibrary, version}});
    return {prepared(std::string(tx::kManagerResourceId), manager, version),
            prepared(std::string(tx::kMainResourceId), main, version)};
  }

  // An installed version with a foreign Core member beside its own two.
  void install(const std::string& version) const {
    write_bundle(bundle(), version);
    put(library(), version);
    put(manifest,
        base::json::Json{
            {"aeft-manager-aegp", version}, {"aeft-main-extension", version}, {"ffmpeg", "6.1"}}
            .dump());
  }

  // The legacy manager whose core library carries the non-production marker.
  void plant_legacy() const {
    write_bundle(legacy(), "legacy");
    put(legacy() / "Contents" / "Frameworks" / "libaeft_manager_core.dylib",
        std::string("lib\0staging\0lib", 15));
  }

  fs::path home, data, root, manifest, archives;
};

}  // namespace vessa::test::aeft
