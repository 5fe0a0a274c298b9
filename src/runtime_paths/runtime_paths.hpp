#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vessa::runtime_paths {

// Where the shell keeps its files. Every answer is computed anew from the process environment
// (base/env), so a variable exported at start-up moves every later answer; nothing is cached and
// none of the path operations creates anything.

// The system temporary directory: TMPDIR when it is set and absolute, else "/tmp".
std::filesystem::path system_temp_directory();

// `value` when it is usable as one path segment (non-empty, not "." or "..", no "/" or "\"),
// else a copy of `fallback`.
std::string safe_segment(const std::optional<std::string>& value, std::string_view fallback);

// The per-install temporary root: TEMP_FOLDER_PATH, or <system temp>/<APP_ID>/<APP_BUNDLE_ID>.
std::filesystem::path temp_directory();
// LOG_FOLDER_PATH, or <temp root>/logs.
std::filesystem::path log_directory();
// LOG_FILE_PATH, or <log directory>/<APP_ID>.log.
std::filesystem::path main_log_path();
// The same as text, written into `out` (its storage reused): the event log asks for every record.
void main_log_path_into(std::string& out);
// <system temp>/<APP_ID>/<legacy bundle segment>; TEMP_FOLDER_PATH is not consulted.
std::filesystem::path legacy_external_app_temp_directory();

// Fixes the user-data directory once at setup: KESTRO_USER_DATA_DIR or `default_directory`,
// normalised, kept apart from the migration source, created, answered in canonical form.
Result<std::filesystem::path> resolve_user_data_directory(
    const std::filesystem::path& default_directory);
// The directory fixed by setup (KESTRO_USER_DATA_DIR), canonical; creates nothing.
Result<std::filesystem::path> initialized_user_data_directory();

// Creates `directory` and its missing ancestors with mode 0700, checks that `directory` itself is
// a real directory (not a symbolic link) owned by this user and gives it mode 0700. Runtime
// folders live in a temporary directory other users can write to, so a folder planted there is
// refused instead of being written into; and since whoever may rename entries of a folder above
// can move ours aside and put theirs in its place, every folder on the way must belong to this
// user or root and, when others may write to it, carry the sticky bit. The folders are opened one
// from the other without following links (a link on the way is followed only when this user or
// root owns it), so what is checked is what is used. Texts, with the directory and the folder or
// link named:
//   "refusing runtime directory {}: it is a symbolic link"
//   "refusing runtime directory {}: it is owned by another user"
//   "refusing runtime directory {}: it is a shared sticky folder" (such as /tmp itself when
//    running as root: closing it would lock its other users out)
//   "refusing runtime directory {}: the folder {} above it is owned by another user"
//   "refusing runtime directory {}: the folder {} above it is writable by other users and not
//    sticky"
//   "refusing runtime directory {}: the link {} on its way is owned by another user"
// and the system's text otherwise ("Not a directory (os error 20)" for a file on the way).
Status ensure_private_directory(const std::filesystem::path& directory);

// Only the creating half: missing folders of `directory` are made with mode 0700, existing ones
// are left as they are; an existing `directory` that is not a folder is refused (ENOTDIR). Errors
// are the system's text.
Status create_private_directories(const std::filesystem::path& directory);

}  // namespace vessa::runtime_paths
