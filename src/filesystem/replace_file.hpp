#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace vessa::filesystem {

// The one durable replace of the system. The caller has finished writing `temporary` (as a rule a
// sibling of `destination` made by `create_temporary_sibling`). The operation flushes it to stable
// storage, renames it over `destination` in one step and flushes the destination's directory so
// the rename itself survives a crash. It never writes content, never removes a file and never
// touches permissions: the destination takes the temporary file's mode.
//
// Errors:
// - "failed to flush {}: {}" with the temporary path when it cannot be opened or flushed; the
//   destination is unchanged and the temporary file is left as it was;
// - the system error text alone ("{} (os error {})") when the rename fails; the temporary file
//   stays, the destination is unchanged;
// - "failed to flush {}: {}" with the directory's path when the directory cannot be opened or
//   flushed; the destination already holds the new content.
//
// It holds no lock: two writers of one destination are serialised by their owner.
Status replace_file(const std::filesystem::path& temporary,
                    const std::filesystem::path& destination);

}  // namespace vessa::filesystem
