/*
 * Keeps a small JSON file with the extension folder found for each Adobe host and compares it with
 * the folder the program would use now. Loading is strict: read checks the file, parse refuses
 * unknown or misshapen members, and a missing file counts as an empty config. Saving goes through
 * serialize, a temporary file and a replace, so the old file stays in place until the new one is
 * written in full. save_detected_at and finalize_at hold the process-wide lock while they read and
 * write; read, write and resolve_verified_at take none themselves.
 */
#include "adobe_directories_config/adobe_directories_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adobe/paths.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/os_error.hpp"
#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "filesystem/replace_file.hpp"

namespace vessa::adobe_directories_config {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kMalformed = "Adobe directories config is malformed or unsupported";
constexpr std::string_view kBadHost = "Adobe directory host must be ppro or aeft";

// Covers threads of this process, not other processes; save_detected_at needs it from read to
// write, or two saves could each drop the other's record.
base::Poisonable<bool>& config_lock() {
  static auto* lock = new base::Poisonable<bool>(false);  // never destroyed
  return *lock;
}

int system_open(const char* path, int flags, unsigned mode) {
  return ::open(path, flags, mode);  // NOLINT(cppcoreguidelines-pro-type-vararg)
}
long system_write(int fd, const void* data, unsigned long size) {
  return ::write(fd, data, size);
}

// A record, or none for an absent or null member; false when it is malformed.
bool read_record(const json& document, const char* key, std::optional<AdobeDirectoryRecord>& out) {
  auto it = document.find(key);
  if (it == document.end() || it->is_null()) return true;
  // Three members, with the three lookups below, leave no room for an unknown one.
  if (!it->is_object() || it->size() != 3) return false;
  auto path = it->find("path");
  auto source = it->find("source");
  auto verified = it->find("verified");
  if (path == it->end() || !path->is_string() || source == it->end() ||
      *source != "native_detected" || verified == it->end() || !verified->is_boolean()) {
    return false;
  }
  out = AdobeDirectoryRecord{path->get<std::string>(), verified->get<bool>()};
  return true;
}

Result<AdobeDirectoriesConfig> parse(std::string_view text) {
  auto document = base::json::parse_strict(text);
  if (!document || !document->is_object()) return fail(std::string(kMalformed));
  for (const auto& [key, value] : document->items()) {
    if (key != "schemaVersion" && key != "premiereCep" && key != "afterEffectsMediaCore") {
      return fail(std::string(kMalformed));
    }
  }
  auto version = document->find("schemaVersion");
  // A negative number, a fraction or a string is not unsigned; the upper bound keeps the narrowing
  // below from turning 4294967297 into 1.
  if (version == document->end() || !version->is_number_unsigned() ||
      version->get<std::uint64_t>() > UINT32_MAX) {
    return fail(std::string(kMalformed));
  }
  AdobeDirectoriesConfig config;
  config.schema_version = version->get<std::uint32_t>();
  if (!read_record(*document, "premiereCep", config.premiere_cep) ||
      !read_record(*document, "afterEffectsMediaCore", config.after_effects_media_core)) {
    return fail(std::string(kMalformed));
  }
  // Tested last, so version 2 with this layout is reported as unsupported and version 2 with
  // another layout as malformed.
  if (config.schema_version != 1) {
    return fail(std::string("Adobe directories config uses an unsupported version"));
  }
  return config;
}

// Points into config, so it is valid as long as config is; null means an unknown host word, an
// empty optional a known host without a record.
std::optional<AdobeDirectoryRecord>* record_of(AdobeDirectoriesConfig& config,
                                               std::string_view host_word) {
  if (host_word == "ppro") return &config.premiere_cep;
  if (host_word == "aeft") return &config.after_effects_media_core;
  return nullptr;
}

// The components that name something: no empty ones (repeated or trailing separators), no ".".
std::vector<std::string> components(const fs::path& path) {
  // /a//b/ and /a/./b both give /, a, b; a .. is kept as it is, so /a/c/../b differs from /a/b.
  std::vector<std::string> out;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    out.push_back(part.native());
  }
  return out;
}

Status stage(const WriteOps& ops, const fs::path& temporary, std::string_view bytes) {
  // O_EXCL makes an existing name, even a link, an error instead of writing through it.
  const int fd = ops.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    return fail(fmt::format("cannot stage Adobe directories config: {}", base::os_error(errno)));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take part of the data: after 60 of 100 bytes the next one starts at offset 60
    // with 40 left.
    const long n = ops.write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written sets no errno, so EIO stands in; giving up avoids an endless loop.
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ops.close(fd);
      return fail(fmt::format("cannot stage Adobe directories config: {}", base::os_error(error)));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write at close.
  if (ops.close(fd) != 0) {
    return fail(fmt::format("cannot stage Adobe directories config: {}", base::os_error(errno)));
  }
  return ok();
}

}  // namespace

const WriteOps& system_write_ops() {
  static const WriteOps ops{system_open, system_write, ::close, &filesystem::system_file_ops()};
  return ops;
}

// ordered_json keeps the members in the order they are added, and a host without a record is
// written as null, which read_record takes as absent.
std::string serialize(const AdobeDirectoriesConfig& config) {
  auto record = [](const std::optional<AdobeDirectoryRecord>& r) {
    if (!r) return nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json out;
    out["path"] = r->path;
    out["source"] = "native_detected";
    out["verified"] = r->verified;
    return out;
  };
  nlohmann::ordered_json out;
  out["schemaVersion"] = config.schema_version;
  out["premiereCep"] = record(config.premiere_cep);
  out["afterEffectsMediaCore"] = record(config.after_effects_media_core);
  // Bytes that are not UTF-8 become the replacement character, where the default handler would
  // throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<AdobeDirectoriesConfig> read(const fs::path& dir) {
  const auto path = dir / std::string(kFileName);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return AdobeDirectoriesConfig{};
    return fail(fmt::format("cannot inspect Adobe directories config: {}", base::os_error(errno)));
  }
  constexpr std::string_view kUnbounded = "Adobe directories config must be a bounded regular file";
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxBytes) {
    return fail(std::string(kUnbounded));
  }
  // The file can change after lstat, so the reader is given the same limit and link rule again;
  // the cases below report that as the first check does.
  base::json::ReadOptions options;
  options.cap = kMaxBytes;
  options.no_follow = true;
  auto text = base::json::read_file_capped(path, options);
  if (!text) {
    using Kind = base::json::FileReadError::Kind;
    if (text.error().kind == Kind::too_large || text.error().kind == Kind::not_regular ||
        text.error().error_number == ELOOP) {
      return fail(std::string(kUnbounded));
    }
    return fail(fmt::format("cannot read Adobe directories config: {}", text.error().message));
  }
  return parse(*text);
}

Status write(const fs::path& dir, const AdobeDirectoriesConfig& config) {
  return write_with(system_write_ops(), dir, config);
}

Status write_with(const WriteOps& ops, const fs::path& dir, const AdobeDirectoriesConfig& config) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(base::os_error(ec.value()));
  const auto bytes = serialize(config);
  // Checked before anything is staged, with the limit read applies, so a file written here is not
  // too large to load.
  if (bytes.size() > kMaxBytes) return fail(std::string("Adobe directories config exceeds 32 KiB"));
  auto uuid = base::Uuid::generate();
  if (!uuid) return fail(fmt::format("cannot stage Adobe directories config: {}", uuid.error()));
  // Staged beside the config, so the replace stays within one file system; the fresh uuid keeps
  // concurrent writers apart.
  const auto temporary = dir / fmt::format(".adobe-directories-{}.tmp", uuid->to_string());
  auto done = stage(ops, temporary, bytes);
  if (done)
    done = filesystem::replace_file_with(*ops.replace, temporary, dir / std::string(kFileName));
  // The temporary file goes whichever step failed, and an error in removing it does not hide the
  // first one.
  if (!done) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  }
  return done;
}

Status validate_directory(const fs::path& path) {
  if (!path.is_absolute()) return fail(std::string("Adobe directory must be absolute"));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return fail(fmt::format("Adobe directory is unavailable: {}", base::os_error(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return fail(std::string("Adobe directory must be a regular directory"));
  return ok();
}

Status save_detected(std::string_view host_word) {
  auto dir = base::env::get("KESTRO_USER_DATA_DIR");
  if (!dir) return fail(std::string("Kestro user-data directory is unavailable"));
  return save_detected_at(*dir, host_word);
}

Status save_detected_at(const fs::path& dir, std::string_view host_word) {
  auto guard = config_lock().lock("Adobe directories config lock is poisoned");
  if (!guard) return fail(guard.error());
  auto root = adobe::host_extension_root(host_word);
  if (!root) return fail(root.error());
  if (auto s = validate_directory(*root); !s) return s;
  // serialize would replace the invalid bytes, and the stored path would then not match the real
  // one in resolve_verified_at.
  if (!base::utf8::is_valid(root->native())) {
    return fail(std::string("Adobe directory path is not valid Unicode"));
  }
  // A config that cannot be read or parsed ends the save, so it is not overwritten; otherwise the
  // other host's record is carried over.
  auto config = read(dir);
  if (!config) return fail(config.error());
  auto* record = record_of(*config, host_word);
  if (record == nullptr) return fail(std::string(kBadHost));
  *record = AdobeDirectoryRecord{root->native(), true};
  return write(dir, *config);
}

Status require_present_at(const fs::path& dir) {
  std::error_code ec;
  // read alone would accept a missing file as an empty config.
  if (!fs::is_regular_file(fs::status(dir / std::string(kFileName), ec)) || ec) {
    return fail(std::string("Adobe directories config is missing"));
  }
  auto config = read(dir);
  if (!config) return fail(config.error());
  return ok();
}

// Has three outcomes: an error, an empty optional when the host has no record, and
// native_destination when the record is verified and names the same folder. The stored path is
// compared but not returned.
Result<std::optional<fs::path>> resolve_verified_at(const fs::path& dir, std::string_view host_word,
                                                    const fs::path& native_destination) {
  auto config = read(dir);
  if (!config) return fail(config.error());
  auto* record = record_of(*config, host_word);
  if (record == nullptr) return fail(std::string(kBadHost));
  if (!*record) return std::optional<fs::path>();
  if (!(*record)->verified) {
    return fail(std::string("Adobe directory record has no native verification"));
  }
  if (components(fs::path((*record)->path)) != components(native_destination)) {
    return fail(
        std::string("Adobe directory record is stale or does not match the native destination"));
  }
  // The record tells about the time of saving; the folder may have gone or been replaced since.
  if (auto s = validate_directory(native_destination); !s) return fail(s.error());
  return std::optional<fs::path>(native_destination);
}

Status finalize_at(const fs::path& dir, bool need_premiere, bool need_after_effects) {
  {
    // The lock keeps the test for a missing file and its creation together and is released with
    // this block; the checks after it just read.
    auto guard = config_lock().lock("Adobe directories config lock is poisoned");
    if (!guard) return fail(guard.error());
    const auto path = dir / std::string(kFileName);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        return fail(
            fmt::format("cannot inspect Adobe directories config: {}", base::os_error(errno)));
      }
      if (auto s = write(dir, AdobeDirectoriesConfig{}); !s) return s;
    } else if (auto config = read(dir); !config) {
      return fail(config.error());
    }
  }
  struct Need {
    bool needed;
    std::string_view host;
    std::string_view missing;
  };
  for (const Need& need :
       {Need{need_premiere, "ppro", "Premiere Pro directory evidence is missing"},
        Need{need_after_effects, "aeft", "After Effects directory evidence is missing"}}) {
    if (!need.needed) continue;
    auto root = adobe::host_extension_root(need.host);
    if (!root) return fail(root.error());
    auto resolved = resolve_verified_at(dir, need.host, *root);
    if (!resolved) return fail(resolved.error());
    if (!*resolved) return fail(std::string(need.missing));
  }
  return ok();
}

}  // namespace vessa::adobe_directories_config
