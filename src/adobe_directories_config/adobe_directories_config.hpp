#pragma once

// "adobe-directories.json" in the user-data directory remembers, per host, the extension folder
// the shell derived and verified itself, so the migration's setup can prove a folder was
// prepared natively and still is the one the shell would choose. The page never names a path
// here. The document is read strictly (a regular file, not a link, of at most 32 KiB, known keys
// only, each once) and written whole through a fresh temporary sibling and `replace_file`, so a
// failed write leaves the previous document byte for byte as it was. A save's read-modify-write
// and the migration's create-or-read run under one process-wide lock, so saves of the two hosts
// never lose a record.
//
// `finalize_at` writes the empty document only when the file is not found; any other failure to
// inspect it is "cannot inspect Adobe directories config: {}", never an overwrite of saved records.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "filesystem/file_ops.hpp"

namespace vessa::adobe_directories_config {

inline constexpr std::string_view kFileName = "adobe-directories.json";
inline constexpr std::size_t kMaxBytes = 32768;

struct AdobeDirectoryRecord {
  std::string path;
  // The one source: the shell derived the path itself ("native_detected").
  bool verified = true;

  bool operator==(const AdobeDirectoryRecord&) const = default;
};

struct AdobeDirectoriesConfig {
  std::uint32_t schema_version = 1;
  std::optional<AdobeDirectoryRecord> premiere_cep;
  std::optional<AdobeDirectoryRecord> after_effects_media_core;

  bool operator==(const AdobeDirectoriesConfig&) const = default;
};

// The compact document, all three keys written.
std::string serialize(const AdobeDirectoriesConfig& config);

Result<AdobeDirectoriesConfig> read(const std::filesystem::path& dir);
Status write(const std::filesystem::path& dir, const AdobeDirectoriesConfig& config);

// The system calls of a write, replaceable by tests: staging the temporary file and the
// replace's own calls.
struct WriteOps {
  int (*open)(const char* path, int flags, unsigned mode);
  long (*write)(int fd, const void* data, unsigned long size);
  int (*close)(int fd);
  const filesystem::FileOps* replace;
};
const WriteOps& system_write_ops();
Status write_with(const WriteOps& ops, const std::filesystem::path& dir,
                  const AdobeDirectoriesConfig& config);

Status validate_directory(const std::filesystem::path& path);
Status save_detected(std::string_view host_word);
Status save_detected_at(const std::filesystem::path& dir, std::string_view host_word);
Status require_present_at(const std::filesystem::path& dir);
Result<std::optional<std::filesystem::path>> resolve_verified_at(
    const std::filesystem::path& dir, std::string_view host_word,
    const std::filesystem::path& native_destination);
Status finalize_at(const std::filesystem::path& dir, bool need_premiere, bool need_after_effects);

}  // namespace vessa::adobe_directories_config
