#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "zerka_resources_cache/authorization.hpp"

namespace vessa::zerka_resources_cache::storage {

// Reads the envelope at `path` for `context`: the whole validated envelope, or nothing (a miss)
// when the file is absent, not a regular file (a link, a folder, a FIFO), larger than the cap,
// not JSON, or not an envelope of this context. Only a failure to examine or read the file is an
// error, with the system's error text. The final component is never followed, and the checks
// are made on the descriptor that is read, so a file swapped in after the first look is a miss
// too. The file is never changed, moved or removed.
// The first half of `read_envelope`: the file's bytes, or nothing for an absent, non-regular or
// oversized file.
Result<std::optional<std::string>> read_envelope_bytes(const std::filesystem::path& path);

// The second half: the bytes as a valid envelope of `context`, or nothing.
std::optional<nlohmann::json> parse_envelope(std::string_view bytes,
                                             const authorization::AuthorizedContext& context);

Result<std::optional<nlohmann::json>> read_envelope(
    const std::filesystem::path& path, const authorization::AuthorizedContext& context);

}  // namespace vessa::zerka_resources_cache::storage
