/*
 * Keeps the Core media tools installed under the user-data "resources" folder and records their
 * versions in the manifest.json there. `prepare_core_resources` holds the manifest lock for its
 * whole run: it resolves the wanted resources, reads the manifest, then downloads, installs and
 * records each one that is not current. The manifest reader and writer take no lock themselves, so
 * code that reads, changes and writes must hold the guard from `lock_manifest` throughout. A
 * damaged manifest is renamed away and read as empty, which makes the tools install again.
 */
#include "host_setup_resources/core_resources.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/os_error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "filesystem/file_ops.hpp"
#include "filesystem/replace_file.hpp"
#include "filesystem/temporary_file.hpp"
#include "host_setup_resources/downloads.hpp"
#include "preload/resource_install/native.hpp"
#include "runtime_paths/runtime_paths.hpp"

namespace vessa::host_setup_resources::core_resources {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kNotRegularManifest =
    "Core resource manifest must be a regular non-symbolic-link file";
constexpr std::string_view kTooLarge = "Core resource manifest exceeds the 64 KiB limit";

// The lock carries no value, because what it guards is the manifest file on disk. The
// function-local static is built once, on first use, even when threads race to it.
base::Poisonable<std::monostate>& manifest_lock() {
  static base::Poisonable<std::monostate> lock;
  return lock;
}

// `key` is both the catalog tool id and the manifest member, so changing it makes an installed
// copy count as not current. `destination` is a folder relative to the resources folder and
// `installed_file` a name inside it: the last row ends up at
// resources/io.kestro.main-manager/wav-epr/WAV_48_kHz_16_bits.epr.
struct Row {
  const char* key;
  bool darwin_x64;
  CoreResourceKind kind;
  const char* destination;
  const char* installed_file;
};

constexpr Row kRows[] = {
    {"ffmpeg", true, CoreResourceKind::archive, "ffmpeg", "ffmpeg"},
    {"ffprobe", true, CoreResourceKind::archive, "ffprobe", "ffprobe"},
    {"wav-epr", false, CoreResourceKind::direct, "io.kestro.main-manager/wav-epr",
     "WAV_48_kHz_16_bits.epr"},
};

// Dropping the four hyphens turns the 36-character form into 32 hexadecimal digits for use in file
// names.
Result<std::string> simple_uuid() {
  auto uuid = base::Uuid::generate();
  if (!uuid) return fail(uuid.error());
  std::string text = uuid->to_string();
  std::erase(text, '-');
  return text;
}

// Creates the file exclusively, so an existing file or link at that name is an error and is never
// written through. The caller removes what a failure leaves behind.
Status write_temporary(const fs::path& temporary, std::string_view text) {
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(base::os_error(errno));
  // The mode given to `open` is reduced by the process umask; `fchmod` sets exactly 0600.
  Status written =
      ::fchmod(fd, 0600) == 0 ? filesystem::write_all(fd, text) : fail(base::os_error(errno));
  // The bytes must reach the disk before the rename, or a crash could leave the manifest name on
  // incomplete content.
  if (written && ::fsync(fd) != 0) written = fail(base::os_error(errno));
  // `close` comes first in the condition so the descriptor is released after a failed write too;
  // the earliest error is the one kept.
  if (::close(fd) != 0 && written) written = fail(base::os_error(errno));
  return written;
}

// Why a regular manifest file cannot be used, or its members.
Result<CoreManifest> parse_manifest_file(const fs::path& path, const struct stat& st,
                                         std::string& damage) {
  // `damage` is the real outcome: the result itself is a success on every path, and a non-empty
  // `damage` tells the caller to discard the empty members.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxManifestBytes) {
    damage = kTooLarge;
    return CoreManifest{};
  }
  base::json::ReadOptions options;
  // The cap is applied again while reading, since the file may have grown after `st` was taken.
  options.cap = kMaxManifestBytes;
  options.too_large = [](std::size_t, std::uint64_t) { return std::string(kTooLarge); };
  options.no_follow = true;
  auto text = base::json::read_file_capped(path, options);
  if (!text) {
    damage = text.error().kind == base::json::FileReadError::Kind::too_large
                 ? text.error().message
                 : fmt::format("failed to read Core resource manifest: {}", text.error().message);
    return CoreManifest{};
  }
  auto value = base::json::parse_strict(*text);
  if (!value) {
    damage = "Core resource manifest JSON is invalid";
  } else if (!value->is_object()) {
    damage = "Core resource manifest is not an object";
  } else {
    CoreManifest members;
    // Members are kept whatever their type, so entries this code does not know survive the next
    // rewrite.
    for (auto& [key, member] : value->items()) members.emplace(key, std::move(member));
    return members;
  }
  return CoreManifest{};
}

// When the move itself fails, the damage text goes in front of the error so both are reported;
// after a successful move it is dropped.
Status move_aside(const fs::path& path, const std::string& damage) {
  auto uuid = simple_uuid();
  if (!uuid)
    return fail(fmt::format("{}; failed to preserve corrupt Core resource manifest: {}", damage,
                            uuid.error()));
  // Gives names like manifest.corrupt-1700000000000-<32 digits>.json. A clock set before 1970
  // counts as 0, and the UUID keeps two files of the same millisecond apart.
  const fs::path moved =
      path.parent_path() / fmt::format("manifest.corrupt-{}-{}.json",
                                       std::max<std::int64_t>(0, base::time::unix_millis_now()),
                                       *uuid);
  // A move within one folder: the damaged bytes are kept as they were, nothing new is written.
  if (filesystem::system_file_ops().rename(path.c_str(), moved.c_str()) != 0) {
    return fail(fmt::format("{}; failed to preserve corrupt Core resource manifest: {}", damage,
                            base::os_error(errno)));
  }
  // The rename keeps the old mode, which may be wider. If this step fails the file has already
  // moved, so the next read finds no manifest and starts empty.
  if (::chmod(moved.c_str(), 0600) != 0) {
    return fail(fmt::format("failed to make corrupt Core manifest backup private: {}",
                            base::os_error(errno)));
  }
  return ok();
}

// `lstat` looks at the entry itself, so a symbolic link to a regular file does not count.
bool regular_file_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Versions are compared for equality, not order: with "7.1" recorded and "7.0" in the catalog, the
// tool is installed again.
bool is_current(const CoreResource& core, const CoreManifest& manifest,
                const fs::path& resources_folder) {
  auto it = manifest.find(core.key);
  if (it == manifest.end() || !it->second.is_string() ||
      it->second.get_ref<const std::string&>() != core.resource.version) {
    return false;
  }
  // The record alone is not enough; a tool whose file was deleted is installed again although its
  // version matches.
  return regular_file_no_follow(resources_folder / core.destination / core.installed_file);
}

// For the direct kind the download is itself the installed file and only needs its final name; the
// archive kind passes the name of the file wanted from the archive.
Status install(const CoreResource& core, const fs::path& archive) {
  namespace tx = preload::resource_install::transaction;
  if (core.kind == CoreResourceKind::direct) {
    return tx::install_native_file_resource_impl(
        "", core.destination, archive, core.direct_file_name.value_or(core.installed_file));
  }
  return tx::install_native_archive_resource_impl("", core.destination, archive,
                                                  {core.installed_file});
}

}  // namespace

Result<ManifestGuard> lock_manifest() {
  return manifest_lock().lock("Core resource manifest lock is unavailable");
}

// One unresolved row fails the whole list, so `prepare_core_resources` stops before downloading
// anything.
Result<std::vector<CoreResource>> core_resources() {
  auto additional = catalog::current_additional_resources();
  if (!additional) return fail(additional.error());
  std::vector<CoreResource> list;
  for (const Row& row : kRows) {
    std::optional<catalog::ToolFilter> filter;
    // ffmpeg and ffprobe must match darwin/x64; wav-epr has no filter and matches on its tool id
    // alone.
    if (row.darwin_x64) filter = catalog::ToolFilter{"darwin", "x64"};
    auto resource = catalog::resource_for_tool(*additional, row.key, filter);
    if (!resource) return fail(resource.error());
    // The values follow the member order of `CoreResource`. File name, destination and key are all
    // text, so swapping them could still compile.
    CoreResource core{
        std::move(*resource), row.installed_file, row.destination, row.key, std::nullopt, row.kind};
    if (row.kind == CoreResourceKind::direct) core.direct_file_name = row.installed_file;
    list.push_back(std::move(core));
  }
  return list;
}

Status prepare_core_resources(const std::filesystem::path& download_directory) {
  // Taken before anything is read and held across the downloads, so the manifest read below cannot
  // be overtaken by another holder's write.
  auto guard = lock_manifest();
  if (!guard) return fail(guard.error());
  auto list = core_resources();
  if (!list) return fail(list.error());
  auto user_data = runtime_paths::initialized_user_data_directory();
  if (!user_data) return fail(user_data.error());
  const fs::path resources_folder = *user_data / "resources";
  const fs::path manifest_path = resources_folder / "manifest.json";
  auto manifest = read_core_manifest_from(manifest_path);
  if (!manifest) return fail(manifest.error());
  for (const CoreResource& core : *list) {
    if (is_current(core, *manifest, resources_folder)) continue;
    auto downloaded = download_resource(core.resource, download_directory);
    if (!downloaded) return fail(downloaded.error());
    // Installing comes before recording. If the write below fails, the old version stays recorded
    // and the next run installs again, rather than the manifest naming a version that was never
    // placed.
    if (auto installed = install(core, downloaded->path); !installed) {
      return fail(installed.error());
    }
    (*manifest)[core.key] = core.resource.version;
    // Written after each tool instead of once at the end: if ffprobe fails after ffmpeg succeeded,
    // the next run skips ffmpeg.
    if (auto written = write_core_manifest_to(manifest_path, *manifest); !written) {
      return fail(written.error());
    }
  }
  return ok();
}

Result<CoreManifest> read_core_manifest_from(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a missing file means an empty manifest. Other failures, such as a denied folder, are
    // errors, so existing records are not mistaken for none.
    if (errno == ENOENT) return CoreManifest{};
    return fail(fmt::format("failed to inspect Core resource manifest: {}", base::os_error(errno)));
  }
  // A link or folder at this path is refused and left where it is; only a regular file is moved
  // aside as damaged.
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegularManifest));
  std::string damage;
  auto members = parse_manifest_file(path, st, damage);
  if (damage.empty()) return members;
  // A failed move must be an error: an empty answer would let the next write replace the damaged
  // file that was to be preserved.
  if (auto moved = move_aside(path, damage); !moved) return fail(moved.error());
  return CoreManifest{};
}

Status write_core_manifest_to(const std::filesystem::path& path, const CoreManifest& manifest) {
  const fs::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) return fail("Core resource manifest has no parent");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(base::os_error(ec.value()));
  struct stat st {};
  // `create_directories` accepts a link to an existing folder, so the parent is inspected again
  // without following links.
  if (::lstat(parent.c_str(), &st) != 0) return fail(base::os_error(errno));
  if (!S_ISDIR(st.st_mode)) {
    return fail("Core resource root must be a regular non-symbolic-link directory");
  }
  // A failed `lstat` is passed over because a first write finds no manifest yet.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return fail(std::string(kNotRegularManifest));
  }
  Json object = Json::object();
  for (const auto& [key, value] : manifest) object[key] = value;
  const std::string text = object.dump(2);
  // Checked before any file is made, against the limit the reader uses, so a manifest written here
  // is not later set aside as too large.
  if (text.size() > kMaxManifestBytes) return fail(std::string(kTooLarge));
  auto uuid = simple_uuid();
  if (!uuid) return fail(uuid.error());
  // Placed beside the manifest so the replacement stays within one folder and the new content is
  // complete before it takes the name.
  const fs::path temporary = parent / fmt::format(".manifest.{}.tmp", *uuid);
  Status done = write_temporary(temporary, text);
  if (done) done = filesystem::replace_file(temporary, path);
  // Covers a failed write and a failed replacement alike, and its own result is ignored so the
  // first error is the answer.
  if (!done) ::unlink(temporary.c_str());
  return done;
}

}  // namespace vessa::host_setup_resources::core_resources
