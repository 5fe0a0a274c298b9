#pragma once

// The checks and file-system primitives of Premiere Pro CEP extension installs: which extension
// folders may be installed below the trusted extensions root, the form of transaction ids, the
// destination, staging and backup siblings, canonical paths whose tail does not exist yet,
// inspecting and removing one entry without following links, which I/O errors mean that an
// extension is in use, and the validation of a staged candidate before it is activated.
//
// Everything here is stateless and synchronous; callers run it on the blocking pool. Nothing
// changes on disk except through `remove_tree_or_link`.
//
// Texts: "invalid Adobe extension folder name", "unsupported Kestro Premiere Pro CEP extension",
// "invalid CEP extension install transaction", "CEP extension path must be a direct child of the
// trusted extensions root", "CEP extension path has no existing ancestor", "staged CEP extension
// is missing a valid {}" (the label), "staged CEP extension is missing a valid CSXS/manifest.xml",
// "staged CEP extension directory cannot be read", "staged CEP extension contains too many
// entries", "staged CEP extension changed during validation", "staged CEP extension contains a
// symbolic link", "staged CEP extension contains a non-regular filesystem entry".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/result.hpp"

namespace vessa::cep_extension_install {

namespace fs = std::filesystem;

// A failed file operation: the system error number with its text ("{} (os error {})"), or a text
// of this module's own with number 0.
struct IoError {
  int code = 0;
  std::string message;
};
template <typename T>
using IoResult = tl::expected<T, IoError>;
IoError io_error(int code);

enum class EntryType { directory, regular_file, symbolic_link, other };
struct EntryMetadata {
  EntryType type = EntryType::other;
  std::uint64_t size = 0;
};

// One name of a folder listing with the type the listing gives for it (none when it gives none).
struct DirectoryEntry {
  std::string name;
  std::optional<EntryType> type;
};

// The system calls the install makes, behind a table so tests can make any one of them fail.
// Each answers 0 or the system error number.
struct FileOps {
  std::function<int(const fs::path&, EntryMetadata&)> lstat;
  std::function<int(const fs::path&, const fs::path&)> rename;
  // Removes one entry: a file, a link or a special file (unlink), or an empty folder (rmdir).
  std::function<int(const fs::path&, bool is_directory)> remove_entry;
  // The entries of a folder, "." and ".." left out; the folder is opened without following a
  // link.
  std::function<int(const fs::path&, std::vector<DirectoryEntry>&)> list_directory;
  // The entry `name` inside the open folder `directory`, itself (fstatat without following).
  std::function<int(int directory, const std::string& name, EntryMetadata&)> lstat_at;
};
const FileOps& system_file_ops();

// The eleven page tools of the maker, "io.TOOL.kestro" each, fixed by the build.
std::span<const std::string_view> tool_ids();

inline constexpr std::size_t kMaxStagedEntries = 100'000;

// 1 to 255 bytes of ASCII letters, digits, ".", "_" and "-"; not "." or "..".
Result<std::string> validate_cep_extension_folder_name(std::string_view name);
// The folder name check, then one of the 24 names: per environment ("production", "staging")
// "io.kestro.{}.main-manager" and then "{tool}.{env}" for each tool id.
Result<std::string> validate_authorized_ppro_cep_extension_folder_name(std::string_view name);
// 16 to 128 bytes of ASCII letters, digits, "_" and "-".
Result<std::string> validate_transaction_id(std::string_view id);

// ".{}.kestro-staging-cep-extension-candidate" and ".{}.kestro-backup-cep-extension".
std::string staging_name(std::string_view folder_name);
std::string backup_name(std::string_view folder_name);

// root/child, when child passes the folder name check and the joined path's parent is root
// compared component by component.
Result<fs::path> direct_child_path(const fs::path& root, std::string_view child);

// The canonical form of the longest existing ancestor, followed by the names below it that do not
// exist yet.
Result<fs::path> canonicalize_with_missing_tail(const fs::path& path);

// The entry itself (lstat); none when it does not exist.
IoResult<std::optional<EntryMetadata>> metadata_if_present(const fs::path& path,
                                                           const FileOps& ops = system_file_ops());
// Absent is success; a real folder goes as a whole tree, links inside never followed; anything
// else goes as the entry itself (a link's target is untouched).
IoResult<void> remove_tree_or_link(const fs::path& path, const FileOps& ops = system_file_ops());
// EACCES, EPERM and EBUSY: the extension is in use or protected.
bool is_cep_lock_error(const IoError& error);

// The entry is a real folder, else "staged CEP extension is missing a valid {label}".
Status assert_directory(const fs::path& path, std::string_view label,
                        const FileOps& ops = system_file_ops());
// The candidate is a real folder with a real "CSXS" folder holding a non-empty regular
// "manifest.xml", and below it at most 100,000 entries, each a real folder or a regular file.
// Each entry's type comes from its folder's listing; a folder, or an entry whose type the listing
// does not give, is inspected relative to its open folder. One listing and one folder open at a
// time.
Status assert_staged_extension_is_valid(const fs::path& candidate,
                                        const FileOps& ops = system_file_ops());

}  // namespace vessa::cep_extension_install
