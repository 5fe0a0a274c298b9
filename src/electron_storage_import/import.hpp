#pragma once

// The one-time carrying over of the previous app's data into this shell's user-data directory:
// nothing there is overwritten, each namespace is imported once (its marker in the store says
// so), and source and destination are separate trees.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "electron_storage_import/source.hpp"
#include "preload/storage.hpp"

namespace vessa::electron_storage_import {

// True when nothing exists at `path`, false for a regular file. Errors: "cannot inspect Electron
// storage import destination {}: {}", "Electron storage import destination is not a regular
// file: {}".
Result<bool> destination_is_absent(const std::filesystem::path& path);

// Writes `object` (compact, keys in ascending order) as `destination` when it does not exist,
// through ".{name}.electron-import-{uuid}.tmp" and `filesystem::replace_file`; an existing file
// is left alone. Errors: those of `destination_is_absent`, "Electron storage import destination
// has no parent", "Electron storage import destination has no UTF-8 file name", "cannot stage
// {}: {}", the replace's text. A failure leaves no temporary file.
Status write_json_atomically(const std::filesystem::path& destination,
                             const nlohmann::json& object);

// The analytics id in the source's storage/common.json (`source_root` canonical): a string of 1
// to 512 bytes without a control character, else none. Unusable source storage logs WARN
// "migration.posthog_identity_seed_skipped" {"reason": "source_storage_unavailable"}.
std::optional<std::string> load_posthog_distinct_id(const std::filesystem::path& source_root);

// The storage step's import: the three namespaces into `store`'s view of `destination` (all
// three markers set, the previous app's window geometry removed), then onboarding.json when the
// destination has none. Answers how many namespace files were read now (0 when imported before).
// Every source read comes before the first write. A source file that cannot be used (a namespace
// file or onboarding.json) is left out and recorded; the rest imports and the markers are set.
Result<std::uint64_t> import_from_source(const std::filesystem::path& source,
                                         const std::filesystem::path& destination,
                                         preload::storage::StorageState& store);
Result<std::uint64_t> import_from_source(const std::filesystem::path& source,
                                         const std::filesystem::path& destination);
// The same with the namespaces taken from `reading` (`read_storage` of `source`, done before),
// so they are read and parsed once per step. A reading of another canonical source than the one
// found now is not used: the namespaces are read again.
Result<std::uint64_t> import_from_source(const std::filesystem::path& source,
                                         const std::filesystem::path& destination,
                                         StorageReading reading,
                                         preload::storage::StorageState& store);
Result<std::uint64_t> import_from_source(const std::filesystem::path& source,
                                         const std::filesystem::path& destination,
                                         StorageReading reading);

// Whether all three namespaces carry their import marker in the destination's store.
Result<bool> storage_import_completed(const std::filesystem::path& destination,
                                      preload::storage::StorageState& store);
Result<bool> storage_import_completed(const std::filesystem::path& destination);

}  // namespace vessa::electron_storage_import
