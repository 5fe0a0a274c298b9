#pragma once
// Resource install transactions: begin reserves a target below the resources root and names its
// staging candidate; the page (or the shell) fills the candidate; commit checks the candidate's
// whole tree and swaps it in; abort removes it. Activation swaps through a backup: the previous
// target is renamed aside, the candidate renamed in, the backup removed; when the candidate
// cannot be renamed in, the backup is put back. A begin first repairs what a crash left on its
// target: a backup with no target is put back, any other backup and a stale candidate removed.
//
// Texts, beyond those of the model: "Invalid resource install request", "requiredBytes must be a
// non-negative safe integer", "Could not create a unique resource install transaction",
// "Resource install target has no parent directory", "Resource install target has no safe leaf
// name", "An overlapping resource installation is already in progress", "Insufficient disk space
// for resource candidate: requires {} bytes, has {}", "Invalid resource install commit request",
// "Invalid resource install transaction", "expectedFileRelativePaths entries must be bounded",
// "expectedFileRelativePaths entries must identify a file", "downloadedFilePath and
// destinationFileName must be provided together", "downloadedFilePath must be a non-empty
// string", "destinationFileName must be one portable file name", "Direct resource destination
// must exactly match the expected file", "Unknown resource install transaction", "Resource
// activation is already in progress", "downloadedFilePath must be an absolute temporary file
// path", "Downloaded resource must be a regular non-symbolic-link file", "Downloaded resource
// must stay inside TEMP_FOLDER_PATH", "Direct resource target is not a safe directory",
// "Invalid resource install transaction request", and the candidate check's "Staged resource
// candidate is missing a valid directory", "... exceeds its entry limit", "... may not contain
// nested install candidates", "... may not contain symbolic links", "... contains an unsupported
// filesystem entry", "... is empty", "Direct resource candidate must contain exactly its
// destination file", "Staged resource candidate is missing {}".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vessa::preload::resource_install::transaction {

namespace fs = std::filesystem;

// The rename the activation uses; the system's rename answers the system's text.
using RenameStep = std::function<Status(const fs::path& from, const fs::path& to)>;
Status system_rename(const fs::path& from, const fs::path& to);

Result<nlohmann::json> begin_resource_install(const nlohmann::json& request);
Result<nlohmann::json> begin_resource_install_with_id_at(
    const nlohmann::json& request, const std::string& transaction_id, const fs::path& root,
    std::optional<std::uint64_t> available_bytes = std::nullopt);
Result<nlohmann::json> commit_resource_install_with_rename(const nlohmann::json& request,
                                                           const RenameStep& rename);
Result<nlohmann::json> commit_resource_install(const nlohmann::json& request);
Result<nlohmann::json> abort_resource_install(const nlohmann::json& request);

Status assert_complete_resource_candidate(const fs::path& candidate,
                                          const std::set<std::string>& expected_files,
                                          const std::optional<std::string>& destination_file_name);
Status assert_expected_resource_files(const fs::path& candidate,
                                      const std::set<std::string>& expected_files);

// The sibling the previous target waits in during activation.
fs::path backup_path_for(const fs::path& target);

}  // namespace vessa::preload::resource_install::transaction
