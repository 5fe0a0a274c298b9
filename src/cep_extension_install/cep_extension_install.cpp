/*
 * Decides which names, ids and paths an install may use, and looks at, checks and deletes what
 * lies on disk under them. Names are checked first, and paths are then built from checked names.
 * The functions that take a FileOps table get 0 or an errno value from it and turn failures into
 * an IoError or a fixed text. Validation opens each folder by itself, and canonicalization calls
 * the system directly, so a substituted table does not affect those calls. Deleting and validating
 * both decide by the entry itself rather than by a link's target.
 */
#include "cep_extension_install/cep_extension_install.hpp"

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/os_error.hpp"

namespace vessa::cep_extension_install {

namespace {

#include "cep_tool_ids.inc"

constexpr std::string_view kInvalidFolderName = "invalid Adobe extension folder name";
constexpr std::string_view kUnsupportedExtension = "unsupported Kestro Premiere Pro CEP extension";
constexpr std::string_view kInvalidTransaction = "invalid CEP extension install transaction";
constexpr std::string_view kNotDirectChild =
    "CEP extension path must be a direct child of the trusted extensions root";
constexpr std::string_view kNoExistingAncestor = "CEP extension path has no existing ancestor";
constexpr std::array<std::string_view, 2> kEnvironments = {"production", "staging"};

// The ranges are written out instead of using std::isalnum, so the locale has no influence and
// bytes of non-ASCII text, which may be negative chars, simply fail every range.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The components of a path with repeated separators, a trailing separator and interior "."
// left out, so two spellings of one path compare equal.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    auto text = part.string();
    // A trailing separator yields an empty last part. "a/./b/" becomes {"a", "b"}, while "./a"
    // keeps its leading "." and becomes {".", "a"}. ".." stays as it is, so "a/../b" and "b"
    // remain different.
    if (text.empty() || (text == "." && !out.empty())) continue;
    out.push_back(std::move(text));
  }
  return out;
}

// A root component in first place makes the result absolute again. No parts give an empty path,
// which canonicalize_with_missing_tail tests for before it calls stat.
fs::path from_components(const std::vector<std::string>& parts) {
  fs::path out;
  for (const auto& part : parts) out /= part;
  return out;
}

// The mode must come from a call that does not follow links, otherwise the symbolic link branch
// could not be reached.
void describe(const struct stat& st, EntryMetadata& out) {
  if (S_ISDIR(st.st_mode)) {
    out.type = EntryType::directory;
  } else if (S_ISREG(st.st_mode)) {
    out.type = EntryType::regular_file;
  } else if (S_ISLNK(st.st_mode)) {
    out.type = EntryType::symbolic_link;
  } else {
    out.type = EntryType::other;
  }
  out.size = static_cast<std::uint64_t>(st.st_size);
}

int real_lstat(const fs::path& path, EntryMetadata& out) {
  struct stat st {};
  // errno is read straight after the failed call, before anything else can overwrite it. `out` is
  // left untouched on failure.
  if (::lstat(path.c_str(), &st) != 0) return errno;
  describe(st, out);
  return 0;
}

// The name is looked up through the open descriptor, so renaming or replacing a folder higher up
// the path cannot redirect the lookup.
int real_lstat_at(int directory, const std::string& name, EntryMetadata& out) {
  struct stat st {};
  if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  describe(st, out);
  return 0;
}

int real_rename(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int real_remove_entry(const fs::path& path, bool is_directory) {
  // rmdir refuses a folder that still has entries, which is why remove_tree empties a folder
  // before it removes it. unlink takes away a link and not what it points to.
  int rc = is_directory ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  return rc == 0 ? 0 : errno;
}

// The type a listing gives, or none when the file system leaves it to a stat.
std::optional<EntryType> listed_type(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return EntryType::directory;
    case DT_REG:
      return EntryType::regular_file;
    case DT_LNK:
      return EntryType::symbolic_link;
    case DT_UNKNOWN:
      return std::nullopt;
    // Sockets, pipes and devices end up here; validation refuses them.
    default:
      return EntryType::other;
  }
}

int real_list_directory(const fs::path& path, std::vector<DirectoryEntry>& entries) {
  // O_NOFOLLOW makes the open fail if the last component is a link, O_DIRECTORY if it is not a
  // folder. O_CLOEXEC keeps the descriptor out of programs the process starts.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  // On success the stream owns the descriptor and closedir closes it; only after a failure does it
  // have to be closed here, with errno saved first because close may change it.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int error = errno;
    ::close(fd);
    return error;
  }
  int error = 0;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The name is copied because the next readdir may reuse its buffer. Entries are appended, so a
    // caller that reuses its vector has to clear it, and a failed listing may leave some entries
    // in it.
    entries.push_back({std::string(name), listed_type(entry->d_type)});
  }
  ::closedir(dir);
  return error;
}

// Works depth first: list the folder, remove each child, then the folder itself. The listing is
// complete before the recursion starts, so the system table holds no descriptor open per level.
// The first error other than ENOENT stops the work and leaves the remaining entries in place.
IoResult<void> remove_tree(const fs::path& directory, const FileOps& ops) {
  std::vector<DirectoryEntry> entries;
  if (int error = ops.list_directory(directory, entries); error != 0)
    return tl::unexpected(io_error(error));
  for (const auto& entry : entries) {
    auto child = directory / entry.name;
    // The type is read again here instead of being taken from the listing, so a link is unlinked
    // and never entered.
    EntryMetadata meta;
    if (int error = ops.lstat(child, meta); error != 0) {
      if (error == ENOENT) continue;
      return tl::unexpected(io_error(error));
    }
    if (meta.type == EntryType::directory) {
      if (auto removed = remove_tree(child, ops); !removed) return removed;
    } else if (int error = ops.remove_entry(child, false); error != 0 && error != ENOENT) {
      return tl::unexpected(io_error(error));
    }
  }
  // An entry added since the listing makes rmdir fail, and that failure is reported to the caller.
  if (int error = ops.remove_entry(directory, true); error != 0 && error != ENOENT)
    return tl::unexpected(io_error(error));
  return {};
}

// Closes a descriptor when the scope ends.
class Descriptor {
 public:
  // Takes over the descriptor and closes it unconditionally, so it must be handed an open one; the
  // caller tests for a failed open first.
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { ::close(fd_); }
  // A copy would close the same number twice, and by then the number could belong to another open
  // file.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

 private:
  int fd_;
};

Status fail_missing(std::string_view label) {
  return fail(fmt::format("staged CEP extension is missing a valid {}", label));
}

}  // namespace

IoError io_error(int code) {
  return IoError{code, base::os_error(code)};
}

const FileOps& system_file_ops() {
  // Built at the first call and kept until the process exits, so the reference used as a default
  // argument stays valid. The initializers must follow the member order of FileOps.
  static const FileOps ops{real_lstat, real_rename, real_remove_entry, real_list_directory,
                           real_lstat_at};
  return ops;
}

std::span<const std::string_view> tool_ids() {
  return kToolIds;
}

Result<std::string> validate_cep_extension_folder_name(std::string_view name) {
  // The separator is not among the accepted characters, so a valid name is one path component.
  // Only the exact names "." and ".." are refused; "a..b" passes.
  bool valid = !name.empty() && name.size() <= 255 && name != "." && name != "..";
  for (char c : name) {
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') valid = false;
  }
  if (!valid) return fail(std::string(kInvalidFolderName));
  return std::string(name);
}

Result<std::string> validate_authorized_ppro_cep_extension_folder_name(std::string_view name) {
  auto checked = validate_cep_extension_folder_name(name);
  if (!checked) return checked;
  for (auto environment : kEnvironments) {
    // The comparison is exact and case-sensitive: "io.kestro.staging.main-manager" passes, the
    // same text with a further suffix does not.
    if (name == fmt::format("io.kestro.{}.main-manager", environment)) return checked;
    for (auto tool : tool_ids()) {
      if (name == fmt::format("{}.{}", tool, environment)) return checked;
    }
  }
  return fail(std::string(kUnsupportedExtension));
}

Result<std::string> validate_transaction_id(std::string_view id) {
  // The usual 36-character UUID text with hyphens fits. Unlike in folder names, a dot is refused.
  bool valid = id.size() >= 16 && id.size() <= 128;
  for (char c : id) {
    if (!is_ascii_alnum(c) && c != '_' && c != '-') valid = false;
  }
  if (!valid) return fail(std::string(kInvalidTransaction));
  return std::string(id);
}

// The name depends on the folder name alone and not on the transaction, so a later begin finds
// what an interrupted install left behind. It adds 40 characters, and direct_child_path applies
// the 255-byte limit to the result.
std::string staging_name(std::string_view folder_name) {
  return fmt::format(".{}.kestro-staging-cep-extension-candidate", folder_name);
}

std::string backup_name(std::string_view folder_name) {
  return fmt::format(".{}.kestro-backup-cep-extension", folder_name);
}

Result<fs::path> direct_child_path(const fs::path& root, std::string_view child) {
  auto name = validate_cep_extension_folder_name(child);
  if (!name) return fail(name.error());
  auto joined = root / *name;
  auto parts = components(joined);
  // An empty root leaves only the child's own name, one component, and is refused because there is
  // no parent to compare.
  if (parts.size() < 2) return fail(std::string(kNotDirectChild));
  parts.pop_back();
  if (parts != components(root)) return fail(std::string(kNotDirectChild));
  return joined;
}

// Strips names from the end until the rest exists, then resolves that rest and appends the
// stripped names. For /a/b/c/d where only /a/b exists, `missing` becomes {d, c} and the result is
// the canonical /a/b followed by c/d.
Result<fs::path> canonicalize_with_missing_tail(const fs::path& path) {
  auto parts = components(path);
  std::vector<std::string> missing;
  while (true) {
    auto current = from_components(parts);
    struct stat st {};
    // An empty path is not tried as the current folder, so a relative path whose first name does
    // not exist ends with the no-ancestor error.
    if (!current.empty() && ::stat(current.c_str(), &st) == 0) {
      std::error_code ec;
      auto canonical = fs::canonical(current, ec);
      if (ec) return fail(base::os_error(ec.value()));
      // The names were collected from the deepest upwards, so they go back on in reverse.
      for (auto name = missing.rbegin(); name != missing.rend(); ++name) canonical /= *name;
      return canonical;
    }
    // Only a plain name can be missing; the root, "." and ".." leave no ancestor to resolve.
    if (parts.empty() || parts.back() == ".." || parts.back() == "." ||
        fs::path(parts.back()).has_root_directory())
      return fail(std::string(kNoExistingAncestor));
    missing.push_back(std::move(parts.back()));
    parts.pop_back();
  }
}

IoResult<std::optional<EntryMetadata>> metadata_if_present(const fs::path& path,
                                                           const FileOps& ops) {
  EntryMetadata meta;
  int error = ops.lstat(path, meta);
  // Only ENOENT means absent; any other error, such as ENOTDIR, is passed on so that callers do
  // not mistake an unreadable entry for a free name.
  if (error == ENOENT) return std::optional<EntryMetadata>();
  if (error != 0) return tl::unexpected(io_error(error));
  return std::optional<EntryMetadata>(meta);
}

IoResult<void> remove_tree_or_link(const fs::path& path, const FileOps& ops) {
  auto meta = metadata_if_present(path, ops);
  if (!meta) return tl::unexpected(meta.error());
  if (!*meta) return {};
  if ((*meta)->type == EntryType::directory) return remove_tree(path, ops);
  if (int error = ops.remove_entry(path, false); error != 0) return tl::unexpected(io_error(error));
  return {};
}

bool is_cep_lock_error(const IoError& error) {
  // An IoError with code 0, which carries a text of this module, never counts as a lock.
  return error.code == EACCES || error.code == EPERM || error.code == EBUSY;
}

Status assert_directory(const fs::path& path, std::string_view label, const FileOps& ops) {
  EntryMetadata meta;
  // A link to a folder fails as well, because lstat reports the link. Every lstat error gives the
  // same text.
  if (ops.lstat(path, meta) != 0 || meta.type != EntryType::directory) return fail_missing(label);
  return ok();
}

Status assert_staged_extension_is_valid(const fs::path& candidate, const FileOps& ops) {
  if (auto s = assert_directory(candidate, "extension directory", ops); !s) return s;
  if (auto s = assert_directory(candidate / "CSXS", "CSXS directory", ops); !s) return s;
  EntryMetadata manifest;
  if (ops.lstat(candidate / "CSXS" / "manifest.xml", manifest) != 0 ||
      manifest.type != EntryType::regular_file || manifest.size == 0)
    return fail_missing("CSXS/manifest.xml");

  // An explicit stack takes the place of recursion, so a deeply nested candidate cannot exhaust
  // the call stack.
  std::vector<fs::path> stack{candidate};
  std::size_t entries = 0;
  std::vector<DirectoryEntry> listed;
  while (!stack.empty()) {
    auto directory = std::move(stack.back());
    stack.pop_back();
    if (auto s = assert_directory(directory, "candidate directory", ops); !s) return s;
    // Entries are inspected relative to the folder itself: one lookup each instead of a walk of
    // the whole path, and a folder moved away meanwhile shows them missing.
    const int folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return fail("staged CEP extension directory cannot be read");
    const Descriptor held(folder);
    listed.clear();
    if (ops.list_directory(directory, listed) != 0)
      return fail("staged CEP extension directory cannot be read");
    // A folder replaced while it was listed is caught here.
    if (auto s = assert_directory(directory, "candidate directory", ops); !s) return s;
    for (const auto& entry : listed) {
      // Counted over the whole walk, folders included and the candidate itself left out: the
      // 100,000th entry passes, the next one is refused.
      if (++entries > kMaxStagedEntries)
        return fail("staged CEP extension contains too many entries");
      // A folder is confirmed before it is walked (one gone since the listing is caught here),
      // and an entry the listing gives no type for is inspected the same way.
      EntryType type = entry.type.value_or(EntryType::directory);
      if (type == EntryType::directory) {
        EntryMetadata meta;
        if (ops.lstat_at(folder, entry.name, meta) != 0)
          return fail("staged CEP extension changed during validation");
        type = meta.type;
      }
      switch (type) {
        case EntryType::directory:
          stack.push_back(directory / entry.name);
          break;
        case EntryType::regular_file:
          break;
        case EntryType::symbolic_link:
          return fail("staged CEP extension contains a symbolic link");
        case EntryType::other:
          return fail("staged CEP extension contains a non-regular filesystem entry");
      }
    }
  }
  return ok();
}

}  // namespace vessa::cep_extension_install
