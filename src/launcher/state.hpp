#pragma once

// The launcher's record of the user's first-run progress: onboarding.json in the user-data
// directory. One JSON object, written compact with its keys in byte order; every key this shell
// does not know survives each write.
//
// Reading: a missing, unreadable or unparsable file, or one that holds no JSON object, is the
// empty document, for the first-window choice (which treats such a user as new) and for the mark
// operations alike; the next mark then writes a fresh document holding only the keys it sets.
//
// Writing: the document goes to a unique temporary sibling and replaces the file with
// `filesystem::replace_file`, so the file always holds the old or the new document whole. The
// mark operations are serialised by one process-wide lock, so concurrent marks lose no key.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vessa::launcher {

using StateDocument = std::map<std::string, nlohmann::json>;

inline constexpr std::string_view kRingMigrationAnnouncement = "choice-ring-migration";

// KESTRO_USER_DATA_DIR (unchanged) joined with "onboarding.json"; when unset, the system
// temporary directory's "Kestro" folder.
std::filesystem::path state_path();

// The document, or the empty one whatever went wrong. The mark operations read through it.
StateDocument read_state();
// The same reading, saying what went wrong: the empty document when the file does not exist;
// errors "failed to read {}: {}" (path, system text) and "failed to parse {}: {}" (path, parser
// text; also for a JSON value that is not an object).
Result<StateDocument> load_state();

// Replaces the file by `document`. Errors: the system text of creating the directory, the
// temporary file's texts, or `replace_file`'s.
Status write_state(const StateDocument& document);

// "onboarded" := true, then "ringOnboarded" := true.
Status mark_onboarding_complete();
// "autoLaunchInitialized" := true, then "autoLaunchEnabled" := enabled.
Status mark_auto_launch_initialized(bool enabled);
// "ringOnboarded" := true; "choice-ring-migration" appended to "seenAnnouncements" once (a value
// that is not an array is replaced by an array holding only it).
Status mark_startup_announcement_seen();

// "autoLaunchEnabled" when "autoLaunchInitialized" is true and it is a boolean; none otherwise.
std::optional<bool> stored_auto_launch_preference();

// A flag counts only when it holds the JSON literal true.
bool flag_set(const StateDocument& document, const std::string& key);
// "seenAnnouncements" is an array holding the string `id`.
bool announcement_seen(const StateDocument& document, std::string_view id);

}  // namespace vessa::launcher
