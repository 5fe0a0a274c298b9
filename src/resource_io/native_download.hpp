#pragma once
// Host setup's download of a file whose content the caller checks afterwards: streamed to a
// hidden temporary sibling (0600), capped at 512 MiB, flushed and moved over the destination.
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace vessa::resource_io {

inline constexpr std::uint64_t kMaxNativeResourceBytes = 536'870'912;

// Uses the process's packaged flag for the URL policy. Only a 2xx answer with a non-empty body
// replaces the destination: a 204, an unfollowed 3xx or an empty 200 would otherwise destroy a
// good resource. Texts: the URL policy's, "resource download failed: {}",
// "resource download returned an empty body", "resource download exceeds the 512 MiB limit",
// "native resource destination has no parent", "resource download stream failed: {}", the
// system's and `replace_file`'s.
Status download_native_resource(std::string_view url, const std::filesystem::path& destination);

// ".<file name>.<32 hex>.part" beside the destination ("resource" for a missing or non-UTF-8
// file name).
std::filesystem::path native_temporary_path(const std::filesystem::path& destination,
                                            std::string_view uuid_hex);

}  // namespace vessa::resource_io
