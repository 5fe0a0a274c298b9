#include "resource_io/extract.hpp"

#include <cerrno>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "filesystem/temporary_file.hpp"

namespace vessa::resource_io {
namespace fs = std::filesystem;

Result<MutationPermit> assert_renderer_file_mutation_access(const RendererFilePolicy& policy,
                                                            const fs::path& path) {
  if (auto s = policy.assert_resource_mutation_access(path); !s) return fail(s.error());
  return policy.reject_ppro_cep_mutation(path);
}

Result<MutationPermit> assert_renderer_tree_mutation_access(const RendererFilePolicy& policy,
                                                            const fs::path& path) {
  if (auto s = policy.assert_resource_mutation_access(path); !s) return fail(s.error());
  return policy.reject_ppro_cep_tree_mutation(path);
}

namespace {

constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kLinkBits = 0120000;
constexpr std::uint32_t kRegular = 0100000;
constexpr std::uint32_t kDirectory = 0040000;

std::optional<std::uint32_t> unix_mode(const archive::EntryInfo& e) {
  if (e.external_attributes == 0) return std::nullopt;
  if (e.made_by == archive::kMadeByUnix) return e.external_attributes >> 16;
  if (e.made_by == archive::kMadeByDos) {
    std::uint32_t mode = (e.external_attributes & 0x10) != 0 ? 040775u : 0100664u;
    if ((e.external_attributes & 0x01) != 0) mode &= ~std::uint32_t{0222};
    return mode;
  }
  return std::nullopt;
}

bool is_directory_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

std::uint64_t saturating_allowance(std::uint64_t compressed) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t scaled =
      compressed > kMax / kArchiveRatioFactor ? kMax : compressed * kArchiveRatioFactor;
  return scaled > kMax - kArchiveRatioAllowance ? kMax : scaled + kArchiveRatioAllowance;
}

std::string system_text(const std::error_code& ec) {
  return base::os_error(ec.value());
}

bool full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Every refusal that does not need the data: names, kinds, encryption and declared sizes, for
// all entries in central-directory order, before anything is written.
Status check_entries(const archive::Reader& reader, const fs::path& destination,
                     const RendererFilePolicy* policy, std::vector<archive::EntryInfo>& out) {
  std::uint64_t count = reader.size();
  if (count > kMaxArchiveEntries)
    return fail(fmt::format("resource archive contains more than {} entries", kMaxArchiveEntries));
  std::uint64_t total = 0;
  out.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    auto info = reader.entry(i);
    if (!info) return fail(info.error());
    if (info->encrypted) {
      // The reader words the refusal of an entry it cannot open without a password.
      auto opened = reader.open_entry(i);
      return fail(opened ? std::string("resource archive entry is encrypted") : opened.error());
    }
    auto mode = unix_mode(*info);
    if (mode && (*mode & kLinkBits) == kLinkBits)
      return fail("resource archive symbolic links are forbidden");
    if (mode) {
      std::uint32_t type = *mode & kTypeMask;
      if (type != 0 && type != kRegular && type != kDirectory)
        return fail("resource archive special files are forbidden");
    }
    if (!enclosed_name(info->name)) return fail("resource archive contains an unsafe path");
    if (policy != nullptr) {
      if (auto s = policy->assert_resource_mutation_access(destination / info->name); !s)
        return fail(s.error());
    }
    if (info->size > kMaxArchiveEntryBytes)
      return fail("resource archive entry exceeds the 512 MiB limit");
    if (total > std::numeric_limits<std::uint64_t>::max() - info->size)
      return fail("resource archive expanded size overflow");
    total += info->size;
    if (total > kMaxArchiveTotalBytes)
      return fail("resource archive expands beyond the 2 GiB limit");
    if (info->compressed_size > 0 && info->size > saturating_allowance(info->compressed_size))
      return fail("resource archive entry has a suspicious compression ratio");
    out.push_back(std::move(*info));
  }
  return ok();
}

Status write_entries(const archive::Reader& reader, const std::vector<archive::EntryInfo>& entries,
                     const fs::path& staging) {
  std::vector<char> buffer(65536);
  std::uint64_t total = 0;
  // Folders already made below the fresh staging folder: most entries share a parent, and
  // asking the file system again for each one costs a walk of stat calls per file.
  std::unordered_set<std::string> made;
  auto make_folders = [&](const fs::path& folder) -> Status {
    if (made.count(folder.native()) != 0) return ok();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(system_text(ec));
    made.insert(folder.native());
    return ok();
  };
  for (const auto& entry : entries) {
    fs::path target = staging / entry.name;
    if (is_directory_name(entry.name)) {
      if (auto s = make_folders(target); !s) return s;
      continue;
    }
    if (auto s = make_folders(target.parent_path()); !s) return s;
    auto content = reader.open_entry(entry.index);
    if (!content) return fail(content.error());
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(base::os_error(errno));
    auto close_with = [&](std::string text) -> Status {
      ::close(fd);
      return fail(std::move(text));
    };
    std::uint64_t written = 0;
    for (;;) {
      auto n = content->read(buffer.data(), buffer.size());
      if (!n) return close_with(n.error());
      if (*n == 0) break;
      // The limits again, on the bytes themselves: an entry never yields more than it declared.
      written += *n;
      total += *n;
      if (written > entry.size)
        return close_with("resource archive entry exceeds its declared size");
      if (total > kMaxArchiveTotalBytes)
        return close_with("resource archive expands beyond the 2 GiB limit");
      if (auto wrote = filesystem::write_all(fd, std::string_view(buffer.data(), *n)); !wrote)
        return close_with(wrote.error());
    }
    // Only the permission bits: set-user-id, set-group-id and sticky are never applied.
    if (auto mode = unix_mode(entry); mode && (*mode & 0777) != 0) {
      if (::fchmod(fd, static_cast<mode_t>(*mode & 0777)) != 0)
        return close_with(base::os_error(errno));
    }
    if (::close(fd) != 0) return fail(base::os_error(errno));
  }
  return ok();
}

Status flush_directory(const fs::path& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return fail(fmt::format("failed to flush {}: {}", directory.string(), base::os_error(errno)));
  if (!full_sync(fd)) {
    int e = errno;
    ::close(fd);
    return fail(fmt::format("failed to flush {}: {}", directory.string(), base::os_error(e)));
  }
  ::close(fd);
  return ok();
}

// Every file written below `staging`, with its data and the folders holding it, reaches stable
// storage before the tree is swapped in.
Status flush_tree(const fs::path& staging) {
  int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(base::os_error(errno));
  int rc = ::syncfs(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0)
    return fail(fmt::format("failed to flush {}: {}", staging.string(), base::os_error(e)));
  return ok();
}

Result<std::string> fresh_uuid() {
  auto uuid = base::Uuid::generate();
  if (!uuid) return fail(uuid.error());
  return uuid->to_string();
}

}  // namespace

bool enclosed_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return false;
  std::size_t depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

Status promote_directory(const fs::path& staging, const fs::path& destination,
                         const fs::path& backup) {
  struct stat st {};
  if (::stat(destination.c_str(), &st) != 0) {
    if (::rename(staging.c_str(), destination.c_str()) != 0) return fail(base::os_error(errno));
  } else {
    if (::rename(destination.c_str(), backup.c_str()) != 0) return fail(base::os_error(errno));
    if (::rename(staging.c_str(), destination.c_str()) != 0) {
      int e = errno;
      ::rename(backup.c_str(), destination.c_str());
      return fail(base::os_error(e));
    }
    std::error_code ec;
    fs::remove_all(backup, ec);
    if (ec) {
      std::fprintf(stderr, "[resources] failed to remove extraction backup %s: %s\n",
                   backup.c_str(), system_text(ec).c_str());
    }
  }
  if (destination.has_parent_path()) return flush_directory(destination.parent_path());
  return ok();
}

namespace {

Status extract_opened_archive(const std::function<Result<archive::Reader>()>& open_reader,
                              const fs::path& requested, const ExtractOptions& options) {
  fs::path destination = requested;
  // "/a/b/" names the folder b, as "/a/b" does.
  while (!destination.has_filename() && destination.has_relative_path())
    destination = destination.parent_path();
  if (!destination.has_relative_path())
    return fail("resource extraction destination has no parent");
  fs::path parent = destination.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(system_text(ec));
  struct stat st {};
  bool exists = ::stat(destination.c_str(), &st) == 0;
  if (exists && !S_ISDIR(st.st_mode))
    return fail("resource extraction destination exists and is not a directory");
  std::string name = destination.filename().string();
  if (name.empty() || name == "." || name == ".." || !base::utf8::is_valid(name))
    return fail("resource extraction destination has no valid name");

  auto staging_id = fresh_uuid();
  if (!staging_id) return fail(staging_id.error());
  auto backup_id = fresh_uuid();
  if (!backup_id) return fail(backup_id.error());
  fs::path staging = parent / fmt::format(".{}.extract-{}", name, *staging_id);
  fs::path backup = parent / fmt::format(".{}.backup-{}", name, *backup_id);
  if (::mkdir(staging.c_str(), 0777) != 0) return fail(base::os_error(errno));

  auto run = [&]() -> Status {
    auto reader = open_reader();
    if (!reader) return fail(reader.error());
    std::vector<archive::EntryInfo> entries;
    if (auto s = check_entries(*reader, destination, options.renderer_policy, entries); !s)
      return s;
    if (auto s = write_entries(*reader, entries, staging); !s) return s;
    if (auto s = flush_tree(staging); !s) return s;
    return promote_directory(staging, destination, backup);
  };
  Status result = run();
  if (!result) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  }
  return result;
}

}  // namespace

Status extract_archive(const fs::path& archive_path, const fs::path& requested,
                       const ExtractOptions& options) {
  return extract_opened_archive([&] { return archive::Reader::open(archive_path); }, requested,
                                options);
}

Status extract_archive_from_descriptor(int archive_fd, const fs::path& requested,
                                       const ExtractOptions& options) {
  return extract_opened_archive([&] { return archive::Reader::open_descriptor(archive_fd); },
                                requested, options);
}

Status extract_archive_with_renderer_policy(const fs::path& archive, const fs::path& destination,
                                            const RendererFilePolicy* policy) {
  return extract_archive(archive, destination, ExtractOptions{policy});
}

}  // namespace vessa::resource_io
