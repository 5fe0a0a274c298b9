/*
 * Finds the cached file of a native service artifact, downloads it when needed and checks it
 * against its manifest. prepare_runtime_artifact ties the steps together: it picks the extension,
 * lets resolve_resource produce a path whose size and hash match, then has
 * verify_packaged_resource check key id, signature and the file again. Both steps fetch the active
 * manifests themselves, so the second check uses what is active at that moment. ServiceResources
 * does the downloading and the cryptography.
 */
#include "services/artifacts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/utf8.hpp"

namespace vessa::services {
namespace {

namespace fs = std::filesystem;

const ServiceManifest* find_manifest(const std::vector<ServiceManifest>& manifests,
                                     std::string_view artifact) {
  // The first match wins. The returned pointer aims into the caller's vector, which must outlive
  // it.
  for (const auto& manifest : manifests) {
    if (manifest.service == artifact && manifest.target == kPlatformTarget) return &manifest;
  }
  return nullptr;
}

}  // namespace

std::string safe_version(std::string_view version) {
  std::string out;
  for (std::size_t i = 0; i < version.size();) {
    auto c = static_cast<unsigned char>(version[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Decoding first gives one "_" per character, not per byte: "1.2+é" becomes "1.2__". Different
    // versions can share a result, as "1+2" and "1_2" do, so a file name alone does not prove
    // which version a file holds.
    std::size_t length;
    base::utf8::decode_at(version, i, &length);
    out.push_back('_');
    i += length;
  }
  return out;
}

std::string cache_file_name(const ServiceManifest& manifest, std::string_view extension) {
  // For example "host-server-1.4.0-macos-x64", or "node-sidecar-1.4.0-macos-x64.cjs" with an
  // extension.
  return fmt::format("{}-{}-{}{}", manifest.service, safe_version(manifest.version),
                     kPlatformTarget, extension);
}

Result<fs::path> resolve_resource(ServiceResources& resources, std::string_view app_version,
                                  std::string_view artifact, std::string_view extension) {
  auto manifests = resources.active_native_manifests();
  if (!manifests) return fail(manifests.error());
  const ServiceManifest* manifest = find_manifest(*manifests, artifact);
  if (!manifest) {
    return fail(
        fmt::format("manifest has no {} artifact for target {}", artifact, kPlatformTarget));
  }
  if (auto compatible = resources.ensure_app_compatible(*manifest, app_version); !compatible) {
    return fail(compatible.error());
  }
  fs::path path = resources.service_cache_directory() / cache_file_name(*manifest, extension);
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this name is not taken for a cached file
  // and the code goes on to the download.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (resources.verify_artifact_file(path, manifest->size, manifest->sha256)) return path;
    // A regular file that fails its size or hash check is removed before a new download. If it
    // cannot be removed, the call ends here.
    if (::unlink(path.c_str()) != 0) {
      return fail(fmt::format("cached {} artifact is invalid and could not be removed: {}",
                              artifact, base::os_error(errno)));
    }
  }
  // The manifest's own rules, HTTPS among them, are checked before anything is fetched.
  if (auto valid = resources.validate_packaged(*manifest); !valid) {
    return fail(fmt::format("failed to cache {} artifact: {}", artifact, valid.error()));
  }
  if (auto downloaded = resources.download_verified_artifact(*manifest, path, true); !downloaded) {
    return fail(fmt::format("failed to cache {} artifact: {}", artifact, downloaded.error()));
  }
  return path;
}

Status verify_packaged_resource(ServiceResources& resources, std::string_view app_version,
                                std::string_view artifact, const fs::path& path) {
  auto manifests = resources.active_native_manifests();
  if (!manifests) return fail(manifests.error());
  const ServiceManifest* manifest = find_manifest(*manifests, artifact);
  if (!manifest) {
    return fail(
        fmt::format("manifest does not contain {} for target {}", artifact, kPlatformTarget));
  }
  if (auto compatible = resources.ensure_app_compatible(*manifest, app_version); !compatible) {
    return compatible;
  }
  // The key id is compared before the signature is checked, so a manifest naming another key is
  // refused with its own text.
  if (manifest->key_id != kRequiredKeyId) {
    return fail("resource signature error: packaged Vessa only trusts Core App Resources V3");
  }
  if (auto signed_ok = resources.verify_signature(*manifest); !signed_ok) return signed_ok;
  return resources.verify_artifact_file(path, manifest->size, manifest->sha256);
}

Result<fs::path> prepare_runtime_artifact(ServiceResources& resources, std::string_view app_version,
                                          std::string_view artifact) {
  // Stays empty for the two native executables; the sidecar is a script and gets ".cjs".
  std::string_view extension;
  if (artifact == "node-sidecar") {
    extension = ".cjs";
  } else if (artifact != "host-server" && artifact != "compute-router") {
    return fail(fmt::format("unknown runtime artifact: {}", artifact));
  }
  auto path = resolve_resource(resources, app_version, artifact, extension);
  if (!path) return path;
  // resolve_resource compares size and hash but not the signature, so its path is not handed out
  // until this check has passed.
  if (auto verified = verify_packaged_resource(resources, app_version, artifact, *path);
      !verified) {
    return fail(verified.error());
  }
  return path;
}

}  // namespace vessa::services
