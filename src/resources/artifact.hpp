#pragma once
// The verified artifact download in the resource modules' error type. The work is resource_io's
// (`download_verified_artifact`); its error kinds map one to one onto `ResourceError`. The check
// of a cached file, `verify_artifact_file`, is declared in resources/cache.hpp.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "resources/cache.hpp"
#include "resources/resources.hpp"

namespace vessa::resources::artifact {

// (bytes written so far, expected size), after every chunk.
using DownloadProgress = std::function<void(std::uint64_t, std::uint64_t)>;

// Size 1 to 512 MiB, URL through the resource URL policy, body of exactly `size` bytes with
// digest `sha256` into a temporary sibling, moved over `target` (mode 0755 when `executable`).
// After a failure the target is as it was and no temporary remains.
ResourceResult<std::filesystem::path> download_verified_artifact_with_progress(
    std::string_view url, std::uint64_t size, std::string_view sha256,
    const std::filesystem::path& target, bool packaged, bool executable,
    const DownloadProgress& progress);

ResourceStatus download_verified_artifact(std::string_view url, std::uint64_t size,
                                          std::string_view sha256,
                                          const std::filesystem::path& target, bool packaged,
                                          bool executable);

}  // namespace vessa::resources::artifact
