#pragma once
// Answers of the page's older Node.js-style file and path calls. The file methods existsSync,
// readFileSync, writeFileSync, copyFileSync, mkdirSync, readdirSync, rmSync, unlinkSync, statSync
// and getPathAsDataUrl take every path through intake and the renderer file policy, then act
// through directory descriptors opened without following links, so a link swapped in after the
// policy's check makes the call fail rather than land elsewhere. The path methods are join,
// dirname and basename.
//
// Texts: "{} must be a string", "node-fs.{} is not allowlisted", "node-path.{} is not
// allowlisted", "readFileSync options must be an encoding string or object", "readFileSync
// encoding must be a string or null", "readFileSync encoding {} is not supported",
// "readFileSync allocation failed: {}", "filesystem source must be a regular file",
// "filesystem destination must be a regular file", "path.join expects an array", "path.join
// segments must be strings"; whole-file reads above 256 MiB answer the size and the limit.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "preload/paths/descriptors.hpp"

namespace vessa::preload::filesystem {

Result<nlohmann::json> fs_command(std::string_view method, const nlohmann::json& args);
Result<nlohmann::json> path_command(std::string_view method, const nlohmann::json& args);

// The body of readFileSync for a resolved path.
Result<nlohmann::json> read_file_value(const std::filesystem::path& path,
                                       const nlohmann::json& args);
Result<bool> same_file_identity(const std::filesystem::path& source, std::uint64_t device,
                                std::uint64_t inode, const std::filesystem::path& destination);
// Create or truncate (mode 0666 before the mask), final link not followed, regular files only.
Result<paths::UniqueFd> create_regular_file_for_write(const std::filesystem::path& path);
Status remove_symlink(const std::filesystem::path& path);

// Tests only: runs between a changing method's checks and its work, where a racing process
// would swap a link in. Empty (the default) does nothing.
void set_after_checks_hook_for_testing(std::function<void()> hook);

}  // namespace vessa::preload::filesystem
