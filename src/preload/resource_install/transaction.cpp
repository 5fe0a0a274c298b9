/*
 * Stages a resource folder beside its target and swaps it in by renames, with a locked registry of
 * pending installs tying the calls together. Begin records a transaction before it prepares the
 * disk, so overlapping targets are refused from then on. Commit and abort take the record out of
 * its open phase, work on a copy without the lock, and lock again to settle it. Commit can first
 * copy a downloaded file into the candidate, then checks the whole tree twice before the swap.
 * Once a transaction is activated or aborted its id is no longer known.
 */
#include "preload/resource_install/transaction.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "preload/paths/descriptors.hpp"
#include "preload/paths/install_model.hpp"
#include "preload/paths/paths.hpp"
#include "runtime_paths/runtime_paths.hpp"

namespace vessa::preload::resource_install::transaction {

namespace {

using model::ResourceInstallPhase;
using paths::last_os_error;
using paths::UniqueFd;

// 2^53 - 1, the largest whole number a JavaScript page can hold with every smaller one still
// exact.
constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ull;
// Files and folders both count: a tree of 100000 entries passes and the next entry fails the walk.
constexpr std::size_t kCandidateEntryLimit = 100000;

// JSON answers need valid UTF-8, since nlohmann by default throws when it serializes other bytes.
std::string text_of(const fs::path& path) {
  return base::utf8::to_valid(path.string());
}

// Accepts 1 to 128 ASCII letters, digits, dots, hyphens and underscores. The leaf is built into
// the names of the candidate and the backup beside the target, so "fonts-1.2" passes while "my
// fonts" is refused for its space.
bool is_safe_leaf(const std::string& leaf) {
  if (leaf.empty() || leaf.size() > 128 || !base::utf8::is_valid(leaf)) return false;
  for (char c : leaf) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The answer points into `request`, which must outlive it. An empty array, two arguments or a
// single non-object all give null.
const nlohmann::json* single_object(const nlohmann::json& request) {
  if (!request.is_array() || request.size() != 1 || !request[0].is_object()) return nullptr;
  return &request[0];
}

// Only rules out unknown keys; it does not notice a missing one, so callers test the required keys
// themselves.
bool keys_within(const nlohmann::json& object, std::initializer_list<std::string_view> allowed) {
  for (const auto& item : object.items()) {
    bool listed = false;
    for (auto k : allowed) listed = listed || item.key() == k;
    if (!listed) return false;
  }
  return true;
}

// 1 a real directory, 0 absent, -1 anything else; links are not followed.
Result<int> kind_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // Absence is an ordinary answer here, as a first install has no target yet; other look-up
    // failures stay errors.
    if (errno == ENOENT) return 0;
    return fail(last_os_error());
  }
  return S_ISDIR(info.st_mode) ? 1 : -1;
}

// Works by name under an opened parent rather than by the full path. Activation calls this without
// first looking whether a backup exists.
Status remove_tree(const fs::path& path) {
  auto parent = paths::open_parent_nofollow(path, false);
  if (!parent) return fail(parent.error());
  return paths::remove_tree_at(parent->parent.get(), parent->name);
}

// What a crash during an earlier activation, abort or preparation left beside the target.
Status repair_leftovers(const fs::path& target, const fs::path& candidate) {
  // The backup's name depends on the target alone, so a later run finds it without any stored
  // record. No backup means no swap was cut short, and only the candidate is cleared.
  fs::path backup = backup_path_for(target);
  auto backup_kind = kind_of(backup);
  if (!backup_kind) return fail(backup_kind.error());
  if (*backup_kind != 0) {
    auto target_kind = kind_of(target);
    if (!target_kind) return fail(target_kind.error());
    // Only a real backup directory with no target at all goes back. If the target exists, the swap
    // got through and the backup is old content; a backup that is a file or link is removed as
    // well.
    if (*backup_kind == 1 && *target_kind == 0) {
      // The previous content was moved aside and the new one never arrived: put it back.
      if (::rename(backup.c_str(), target.c_str()) != 0) return fail(last_os_error());
    } else if (auto removed = remove_tree(backup); !removed) {
      return removed;
    }
  }
  return model::remove_resource_install_candidate(candidate);
}

Status copy_into(const fs::path& source, int dir_fd, const std::string& name) {
  UniqueFd from(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!from) return fail(last_os_error());
  struct stat info {};
  // Asks about the opened descriptor, not the path, so the file judged is the very one whose bytes
  // are copied, even if the path has been given other content since the caller looked.
  if (::fstat(from.get(), &info) != 0) return fail(last_os_error());
  if (!S_ISREG(info.st_mode)) {
    return fail(std::string("Downloaded resource must be a regular non-symbolic-link file"));
  }
  // O_EXCL makes an existing entry of that name an error instead of overwriting it.
  UniqueFd to(
      ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!to) return fail(last_os_error());
  return paths::copy_contents(from.get(), to.get());
}

// A commit request after checking. The two optionals are both set or both empty, and when they are
// set `expected_files` holds exactly the destination name.
struct CommitRequest {
  std::string transaction_id;
  std::set<std::string> expected_files;
  std::optional<std::string> downloaded_file_path;
  std::optional<std::string> destination_file_name;
};

// Turns the page's JSON into a CommitRequest without touching the disk or the registry, so a
// malformed request leaves the transaction open as it was.
Result<CommitRequest> parse_commit(const nlohmann::json& request) {
  const std::string invalid = "Invalid resource install commit request";
  const nlohmann::json* object = single_object(request);
  // The presence test has to come before the read of "transactionId" below: on a const object,
  // operator[] requires that the key exists.
  if (object == nullptr || !object->contains("transactionId") ||
      !keys_within(*object, {"transactionId", "expectedFileRelativePaths", "downloadedFilePath",
                             "destinationFileName"})) {
    return fail(invalid);
  }
  CommitRequest parsed;
  const auto& id = (*object)["transactionId"];
  if (!id.is_string() || !model::is_transaction_id(id.get_ref<const std::string&>())) {
    return fail(std::string("Invalid resource install transaction"));
  }
  parsed.transaction_id = id.get<std::string>();
  if (auto expected = object->find("expectedFileRelativePaths"); expected != object->end()) {
    if (!expected->is_array() || expected->size() > 128) return fail(invalid);
    // All types are checked before any text is parsed, so a non-string anywhere gives the general
    // error even if an earlier entry is also bad, and get_ref below meets strings only.
    for (const auto& entry : *expected) {
      if (!entry.is_string()) return fail(invalid);
    }
    for (const auto& entry : *expected) {
      const auto& text = entry.get_ref<const std::string&>();
      // Counts bytes, not characters: 1024 pass, 1025 fail.
      if (text.size() > 1024) {
        return fail(std::string("expectedFileRelativePaths entries must be bounded"));
      }
      auto parts = model::parse_resource_relative_path(text, "expectedFileRelativePaths entry");
      if (!parts) return fail(parts.error());
      if (parts->empty()) {
        return fail(std::string("expectedFileRelativePaths entries must identify a file"));
      }
      // Rebuilds the path from its parsed parts, so "a", "b" and "c.txt" become "a/b/c.txt".
      // Entries that parse to the same parts fall together in the set, and a repeated entry is no
      // error.
      std::string joined;
      for (const auto& p : *parts) joined += (joined.empty() ? "" : "/") + p;
      parsed.expected_files.insert(joined);
    }
  }
  bool has_download = object->contains("downloadedFilePath");
  bool has_destination = object->contains("destinationFileName");
  // Unequal means exactly one of the two was given; both or neither goes on.
  if (has_download != has_destination) {
    return fail(
        std::string("downloadedFilePath and destinationFileName must be provided together"));
  }
  if (has_download) {
    const auto& download = (*object)["downloadedFilePath"];
    if (!download.is_string() ||
        base::strings::trim(download.get_ref<const std::string&>()).empty()) {
      return fail(std::string("downloadedFilePath must be a non-empty string"));
    }
    const auto& destination = (*object)["destinationFileName"];
    if (!destination.is_string()) {
      return fail(std::string("destinationFileName must be one portable file name"));
    }
    auto parts = model::parse_resource_relative_path(destination.get_ref<const std::string&>(),
                                                     "destinationFileName");
    if (!parts || parts->size() != 1) {
      return fail(std::string("destinationFileName must be one portable file name"));
    }
    // Compares whole sets: for destination "a.bin" the expected list must name "a.bin" and nothing
    // else. An absent or empty list fails, as does ["a.bin", "b.txt"], while ["a.bin", "a.bin"]
    // passes because the set merges duplicates.
    if (parsed.expected_files != std::set<std::string>{(*parts)[0]}) {
      return fail(std::string("Direct resource destination must exactly match the expected file"));
    }
    parsed.downloaded_file_path = download.get<std::string>();
    parsed.destination_file_name = (*parts)[0];
  }
  return parsed;
}

// Makes the downloaded file the whole content of the candidate. Both optionals of the request must
// be set, as they are read without a test; validate calls this only when the download path is
// there.
Status place_downloaded_file(const model::PendingResourceInstall& install,
                             const CommitRequest& request) {
  const fs::path download(*request.downloaded_file_path);
  // A NUL would end the path early for every look-up below: the text names no temporary file.
  if (!download.is_absolute() || base::holds_nul(download.native())) {
    return fail(std::string("downloadedFilePath must be an absolute temporary file path"));
  }
  struct stat info {};
  // lstat looks at the last part of the path itself, so a link to a regular file is refused. A
  // path that cannot be looked up gets the same text.
  if (::lstat(download.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail(std::string("Downloaded resource must be a regular non-symbolic-link file"));
  }
  // Both sides are brought to canonical form before they are compared, so a temp folder that is
  // itself reached through a link still matches. The equality test refuses the temp folder as its
  // own content.
  auto canonical = paths::canonicalize_with_missing_tail(download);
  if (!canonical) return fail(canonical.error());
  auto temp = paths::canonicalize_with_missing_tail(runtime_paths::temp_directory());
  if (!temp) return fail(temp.error());
  if (!paths::path_is_within_root(*canonical, *temp) || *canonical == *temp) {
    return fail(std::string("Downloaded resource must stay inside TEMP_FOLDER_PATH"));
  }
  auto parts =
      model::parse_resource_relative_path(*request.destination_file_name, "destinationFileName");
  if (!parts || parts->size() != 1) {
    return fail(std::string("destinationFileName must be one portable file name"));
  }
  // Anything staged earlier under this transaction is dropped, since a direct install may hold the
  // one file only. It comes after the checks on the download, so a refused path leaves the staged
  // content alone.
  if (auto removed = model::remove_resource_install_candidate(install.staging_path); !removed) {
    return removed;
  }
  auto parent = paths::open_parent_nofollow(install.staging_path, false);
  if (!parent) return fail(parent.error());
  // mkdirat fails on an existing name, so the candidate starts as a new folder.
  if (::mkdirat(parent->parent.get(), parent->name.c_str(), 0777) != 0) {
    return fail(last_os_error());
  }
  UniqueFd candidate(::openat(parent->parent.get(), parent->name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!candidate) return fail(last_os_error());
  // Copies from the canonical path, the one that was tested against the temp folder, not from the
  // text in the request.
  return copy_into(*canonical, candidate.get(), (*parts)[0]);
}

// The ancestors are checked before anything is written through them. The same two checks then run
// again because placing and walking take time, and a change on disk meanwhile can still be caught
// before activation. An error at any step stops the rest.
Status validate(const model::PendingResourceInstall& install, const CommitRequest& request) {
  if (auto a =
          model::assert_safe_resource_target_ancestors(install.resources_root, install.target_path);
      !a) {
    return a;
  }
  if (request.downloaded_file_path) {
    if (auto placed = place_downloaded_file(install, request); !placed) return placed;
  }
  if (auto c = assert_complete_resource_candidate(install.staging_path, request.expected_files,
                                                  request.destination_file_name);
      !c) {
    return c;
  }
  if (auto a =
          model::assert_safe_resource_target_ancestors(install.resources_root, install.target_path);
      !a) {
    return a;
  }
  return assert_complete_resource_candidate(install.staging_path, request.expected_files,
                                            request.destination_file_name);
}

// Swaps the candidate in and answers the active path. Runs without the registry lock; the
// Activating phase set by commit keeps other commits and aborts of this id away. Renames go
// through `rename`, so a caller can supply its own step, but removals do not.
Result<nlohmann::json> activate(const model::PendingResourceInstall& install,
                                const RenameStep& rename) {
  auto target_kind = kind_of(install.target_path);
  if (!target_kind) return fail(target_kind.error());
  // A file or link in the target's place is refused before anything has been moved.
  if (*target_kind < 0) return fail(std::string("Direct resource target is not a safe directory"));
  fs::path backup = backup_path_for(install.target_path);
  bool moved_aside = false;
  if (*target_kind == 1) {
    // An old backup has to go first, because a directory cannot be renamed onto one that still has
    // content.
    if (auto leftover = remove_tree(backup); !leftover) return fail(leftover.error());
    if (auto aside = rename(install.target_path, backup); !aside) return fail(aside.error());
    // Stays false on a first install, where there is no previous content to put back or to remove.
    moved_aside = true;
  }
  Status placed = rename(install.staging_path, install.target_path);
  // One failed rename is tried once more; only the second outcome decides, and its error is the
  // one reported.
  if (!placed) placed = rename(install.staging_path, install.target_path);
  if (!placed) {
    // The previous content goes back; when even that fails the next begin puts it back.
    if (moved_aside) (void)rename(backup, install.target_path);
    return fail(placed.error());
  }
  // A backup that cannot be removed now is removed by the next begin on this target.
  if (moved_aside) (void)remove_tree(backup);
  // Reached even if the backup could not be removed: by now the new content is in place, so the
  // install counts as done.
  return nlohmann::json{{"activePath", text_of(install.target_path)}};
}

}  // namespace

// For "/r/fonts" this gives "/r/.fonts.kestro-staging-resource-backup". Keeping the backup in the
// target's own directory lets the swap be plain renames, which cannot cross filesystems.
fs::path backup_path_for(const fs::path& target) {
  return target.parent_path() /
         fmt::format(".{}.kestro-staging-resource-backup", target.filename().string());
}

Status system_rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_os_error());
  return ok();
}

// Supplies a fresh id and the resources root, and leaves the free space to be measured on the
// disk.
Result<nlohmann::json> begin_resource_install(const nlohmann::json& request) {
  auto id = base::Uuid::generate();
  if (!id) return fail(id.error());
  auto root = model::zerka_resources_path();
  if (!root) return fail(root.error());
  return begin_resource_install_with_id_at(request, id->to_string(), *root);
}

// Checks the request, records the transaction under the lock, then prepares the disk outside it.
// `available` replaces the measured free space when it is set; the measurement is still taken, and
// its failure still fails the begin.
Result<nlohmann::json> begin_resource_install_with_id_at(const nlohmann::json& request,
                                                         const std::string& transaction_id,
                                                         const fs::path& root,
                                                         std::optional<std::uint64_t> available) {
  const nlohmann::json* object = single_object(request);
  if (object == nullptr || !object->contains("projectId") || !object->contains("resourceSubPath") ||
      !keys_within(*object, {"projectId", "resourceSubPath", "requiredBytes"})) {
    return fail(std::string("Invalid resource install request"));
  }
  auto target_request = model::parse_resource_install_target(*object);
  if (!target_request) return fail(target_request.error());
  std::optional<std::uint64_t> required;
  if (auto found = object->find("requiredBytes"); found != object->end()) {
    // nlohmann holds a 5 parsed from text as unsigned, but an int 5 set by C++ code as signed, and
    // is_number_integer is true for both. The second branch therefore takes the signed form; -1,
    // 2.0 and null fail both branches.
    bool valid = (found->is_number_unsigned() && found->get<std::uint64_t>() <= kMaxSafeInteger) ||
                 (found->is_number_integer() && !found->is_number_unsigned() &&
                  found->get<std::int64_t>() >= 0);
    if (!valid) return fail(std::string("requiredBytes must be a non-negative safe integer"));
    required = found->get<std::uint64_t>();
  }
  auto target = model::join_resource_target_path(root, *target_request);
  if (!target) return fail(target.error());
  if (!model::is_transaction_id(transaction_id)) {
    return fail(std::string("Could not create a unique resource install transaction"));
  }
  // A bare relative name has an empty parent path, and "/" is its own parent; neither leaves a
  // directory to hold the candidate and the backup.
  if (!target->has_parent_path() || target->parent_path() == *target) {
    return fail(std::string("Resource install target has no parent directory"));
  }
  std::string leaf = target->filename().string();
  if (!is_safe_leaf(leaf))
    return fail(std::string("Resource install target has no safe leaf name"));
  fs::path parent = target->parent_path();
  fs::path candidate = parent / model::candidate_name_for(leaf);
  {
    // One lock covers the id test, the overlap test and the insertion. If it were let go in
    // between, two begins on related targets could both find the registry free and both be
    // recorded.
    auto installs = model::resource_installs().lock(model::kInstallLockPoisoned);
    if (!installs) return fail(installs.error());
    if ((*installs)->count(transaction_id) != 0) {
      return fail(std::string("Could not create a unique resource install transaction"));
    }
    // An entry blocks related targets in whatever phase it is, until its commit, its abort or a
    // failed preparation erases it.
    for (const auto& [other_id, entry] : **installs) {
      if (model::targets_overlap(entry.target_path, *target)) {
        return fail(std::string("An overlapping resource installation is already in progress"));
      }
    }
    // Only now is the target's canonical form taken: a pending install on a related target may
    // move that target aside or put a candidate in its place at any moment, so a look-up before
    // the overlap test could fail on its moves instead of answering the overlap.
    if (auto below = model::assert_canonical_target_below_root(root, *target); !below) {
      return fail(below.error());
    }
    (*installs)->emplace(transaction_id,
                         model::PendingResourceInstall{candidate, root, *target, transaction_id,
                                                       ResourceInstallPhase::Open});
  }
  // Disk work is done after the lock is released, so other installs need not wait for it. The
  // record just inserted already keeps overlapping begins away from this target.
  auto prepare = [&]() -> Result<nlohmann::json> {
    auto made = paths::open_directory_nofollow(parent, true);
    if (!made) return fail(made.error());
    // Comes before the repair, which renames and deletes beside the target.
    if (auto a = model::assert_safe_resource_target_ancestors(root, *target); !a) {
      return fail(a.error());
    }
    if (auto repaired = repair_leftovers(*target, candidate); !repaired) {
      return fail(repaired.error());
    }
    struct statvfs space {};
    // Measured through the open parent, the directory the candidate will be created in, and after
    // the repair, so space freed by removing leftovers can count. With 4096-byte fragments and
    // 1000 available blocks it gives 4096000 bytes; a requirement of exactly that passes.
    if (::fstatvfs(made->get(), &space) != 0) return fail(last_os_error());
    std::uint64_t measured =
        static_cast<std::uint64_t>(space.f_frsize) * static_cast<std::uint64_t>(space.f_bavail);
    std::uint64_t free_bytes = available.value_or(measured);
    if (required && free_bytes < *required) {
      return fail(
          fmt::format("Insufficient disk space for resource candidate: requires {} bytes, has {}",
                      *required, free_bytes));
    }
    // The candidate is only named, not created: whoever fills it makes the folder, and a commit
    // without one is refused.
    return nlohmann::json{{"stagingPath", text_of(candidate)}, {"transactionId", transaction_id}};
  };
  auto answer = prepare();
  // Without the erase below, a failed preparation would leave a record whose id the caller never
  // received, and it would block the target for as long as the registry lives.
  if (!answer) {
    auto installs = model::resource_installs().lock(model::kInstallLockPoisoned);
    if (!installs) return fail(installs.error());
    (*installs)->erase(transaction_id);
  }
  return answer;
}

// Takes a transaction from Open through Validating to Activating and then erases it. A refusal in
// validation returns it to Open, so the caller can mend the candidate and commit again with the
// same id; a failure in activation is final for that id.
Result<nlohmann::json> commit_resource_install_with_rename(const nlohmann::json& request,
                                                           const RenameStep& rename) {
  auto parsed = parse_commit(request);
  if (!parsed) return fail(parsed.error());
  model::PendingResourceInstall install;
  {
    auto installs = model::resource_installs().lock(model::kInstallLockPoisoned);
    if (!installs) return fail(installs.error());
    auto found = (*installs)->find(parsed->transaction_id);
    if (found == (*installs)->end())
      return fail(std::string("Unknown resource install transaction"));
    // The test and the change of phase share one lock, so of two commits racing on an id only one
    // goes on.
    if (found->second.phase != ResourceInstallPhase::Open) {
      return fail(std::string("Resource activation is already in progress"));
    }
    found->second.phase = ResourceInstallPhase::Validating;
    // A copy, because the work below runs without the lock and a reference into the registry must
    // not be used there.
    install = found->second;
  }
  // Page changes admitted while the install was open land before the candidate is looked at.
  model::wait_for_install_changes(parsed->transaction_id);
  if (auto valid = validate(install, *parsed); !valid) {
    auto installs = model::resource_installs().lock(model::kInstallLockPoisoned);
    if (!installs) return fail(installs.error());
    // Looked up again rather than through the earlier iterator, which belongs to a lock already
    // released.
    if (auto found = (*installs)->find(parsed->transaction_id); found != (*installs)->end()) {
      found->second.phase = ResourceInstallPhase::Open;
    }
    return fail(valid.error());
  }
  {
    auto installs = model::resource_installs().lock(model::kInstallLockPoisoned);
    if (!installs) return fail(installs.error());
    auto found = (*installs)->find(parsed->transaction_id);
    if (found == (*installs)->end())
      return fail(std::string("Unknown resource install transaction"));
    found->second.phase = ResourceInstallPhase::Activating;
  }
  auto outcome = activate(install, rename);
  // The record is erased whether the swap succeeded or not. After a failed swap the target is free
  // for a new begin, which clears the candidate left behind.
  auto installs = model::resource_installs().lock(model::kInstallLockPoisoned);
  if (!installs) return fail(installs.error());
  (*installs)->erase(parsed->transaction_id);
  return outcome;
}

Result<nlohmann::json> commit_resource_install(const nlohmann::json& request) {
  return commit_resource_install_with_rename(request, system_rename);
}

// Gives up an open transaction and removes what was staged for it. The active target is not
// changed.
Result<nlohmann::json> abort_resource_install(const nlohmann::json& request) {
  const nlohmann::json* object = single_object(request);
  if (object == nullptr || !model::has_only_keys(*object, {"transactionId"})) {
    return fail(std::string("Invalid resource install transaction request"));
  }
  const auto& id = (*object)["transactionId"];
  if (!id.is_string() || !model::is_transaction_id(id.get_ref<const std::string&>())) {
    return fail(std::string("Invalid resource install transaction"));
  }
  const std::string key = id.get<std::string>();
  model::PendingResourceInstall install;
  {
    auto installs = model::resource_installs().lock(model::kInstallLockPoisoned);
    if (!installs) return fail(installs.error());
    auto found = (*installs)->find(key);
    // An unknown id answers null like a completed abort, so aborting twice, or after a commit has
    // settled the id, is no error.
    if (found == (*installs)->end()) return nullptr;
    // Validating, Activating and Aborting all end here, so an abort cannot remove a candidate that
    // a running commit is checking or moving.
    if (found->second.phase != ResourceInstallPhase::Open) {
      return fail(std::string("Resource activation is already in progress"));
    }
    found->second.phase = ResourceInstallPhase::Aborting;
    install = found->second;
  }
  // Page changes admitted while the install was open land before the candidate is removed.
  model::wait_for_install_changes(key);
  Status outcome =
      model::assert_safe_resource_target_ancestors(install.resources_root, install.target_path);
  // Skipped when the ancestor check fails, as the deletion would run through those same folders.
  // The record is erased either way, which frees the target, and a candidate still there is left
  // for the next begin on it.
  if (outcome) outcome = model::remove_resource_install_candidate(install.staging_path);
  auto installs = model::resource_installs().lock(model::kInstallLockPoisoned);
  if (!installs) return fail(installs.error());
  (*installs)->erase(key);
  if (!outcome) return fail(outcome.error());
  return nullptr;
}

// Walks the whole staged tree and admits only directories and regular files, then checks the names
// it must contain. It changes nothing, so commit can run it twice.
Status assert_complete_resource_candidate(const fs::path& candidate,
                                          const std::set<std::string>& expected_files,
                                          const std::optional<std::string>& destination_file_name) {
  auto kind = kind_of(candidate);
  if (!kind || *kind != 1) {
    return fail(std::string("Staged resource candidate is missing a valid directory"));
  }
  auto start = paths::open_directory_nofollow(candidate, false);
  if (!start) return fail(start.error());
  std::vector<std::string> files;
  std::size_t count = 0;
  // One descriptor per level of the candidate, however many folders it holds side by side.
  auto walked = paths::walk_tree_nofollow(
      std::move(*start), [&](const paths::TreeEntry& entry) -> Result<paths::TreeStep> {
        const std::string& name = entry.name;
        if (++count > kCandidateEntryLimit) {
          return fail(std::string("Staged resource candidate exceeds its entry limit"));
        }
        // Tested before the type, so such a name is refused for files, folders and links alike.
        // Names that are not valid UTF-8 skip this test but still go through the type checks.
        if (base::utf8::is_valid(name) && paths::is_resource_install_candidate_name(name)) {
          return fail(
              std::string("Staged resource candidate may not contain nested install candidates"));
        }
        struct stat info {};
        // Looks the name up in the directory being walked and does not follow it, so a link is
        // seen as a link and refused below, whatever it points to.
        if (::fstatat(entry.dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
          return fail(last_os_error());
        }
        if (S_ISDIR(info.st_mode)) return paths::TreeStep::descend_into(info);
        if (S_ISREG(info.st_mode)) {
          // Paths are kept relative to the candidate: "c.txt" in folder "a/b" becomes "a/b/c.txt",
          // and a file at the top keeps its bare name, the form the destination name is compared
          // in.
          files.push_back(entry.directory.empty() ? name : entry.directory + "/" + name);
          return paths::TreeStep{};
        }
        if (S_ISLNK(info.st_mode)) {
          return fail(std::string("Staged resource candidate may not contain symbolic links"));
        }
        return fail(
            std::string("Staged resource candidate contains an unsupported filesystem entry"));
      });
  if (!walked) return fail(walked.error());
  // Only regular files are collected, so a tree of nothing but folders counts as empty.
  if (files.empty()) return fail(std::string("Staged resource candidate is empty"));
  // For destination "a.bin", a lone "sub/a.bin" fails just as two files do.
  if (destination_file_name && (files.size() != 1 || files[0] != *destination_file_name)) {
    return fail(std::string("Direct resource candidate must contain exactly its destination file"));
  }
  // Files beyond the expected ones are allowed, and an empty set asks for nothing more.
  return assert_expected_resource_files(candidate, expected_files);
}

Status assert_expected_resource_files(const fs::path& candidate,
                                      const std::set<std::string>& expected_files) {
  for (const auto& entry : expected_files) {
    // The names are parsed here again because this function can also be called by itself, with a
    // set that did not come through a commit request.
    auto parts = model::parse_resource_relative_path(entry, "expectedFileRelativePaths entry");
    if (!parts) return fail(parts.error());
    if (parts->empty()) {
      return fail(std::string("expectedFileRelativePaths entries must identify a file"));
    }
    fs::path current = candidate;
    bool present = true;
    // Checks level by level and stops at the first that does not fit. For "a/b.txt", "a" must be a
    // real directory and "a/b.txt" a regular file; a link at either level counts as missing, since
    // lstat does not follow it.
    for (std::size_t i = 0; i < parts->size() && present; ++i) {
      current /= (*parts)[i];
      struct stat info {};
      bool last = i + 1 == parts->size();
      present = ::lstat(current.c_str(), &info) == 0 &&
                (last ? S_ISREG(info.st_mode) : S_ISDIR(info.st_mode));
    }
    // Names the first missing entry in the set's sorted order, not in the order of the request.
    if (!present) return fail(fmt::format("{} {}", "Staged resource candidate is missing", entry));
  }
  return ok();
}

}  // namespace vessa::preload::resource_install::transaction
