#pragma once

// Where the developer configuration document lives and how it is read, written and removed:
// <base>/config/<development|staging>/local-custom-resource-config.v2.json (the current file),
// with the older ".v1.json" beside it read only while the current file is missing. Reads never
// fail: every problem becomes a read state the page can show. Writes go through a temporary
// sibling that is read back and validated before `filesystem::replace_file` moves it in place.
//
// Write errors, in the order they are checked (each leaves the stored file as it was and removes
// the temporary file):
// - "local custom config path has no parent"
// - "failed to create local custom config directory: {}"
// - "local custom config path has no UTF-8 file name"
// - "failed to serialize local custom configuration: {}"
// - "Local resource override configuration exceeds 2 MiB" (nothing created but the folders)
// - "failed to create local custom configuration: {}"
// - "failed to persist local custom configuration: {}" (write or full flush)
// - "failed to verify local custom configuration: {}" (read-back: system text, "path is not a
//   regular file" or "file exceeds 2097152 bytes")
// - "serialized local custom configuration is invalid: {}" (read-back is not JSON)
// - "Serialized local resource override configuration is invalid"
// - "Serialized local resource override configuration changed unexpectedly"
// - the text of `filesystem::replace_file`.
// Removal: "failed to remove local custom configuration: {}".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "local_custom_config/model/model.hpp"
#include "local_custom_config/validation.hpp"

namespace vessa::local_custom_config::store {

using model::Json;
using model::LocalCustomConfigEnvironment;
using model::RuntimeResourceEnvironment;
using validation::LocalCustomConfigValidationError;

inline constexpr std::uint64_t kMaxConfigBytes = 2'097'152;

enum class LocalCustomConfigReadStatus { disabled, invalid, loaded, missing };

struct LocalCustomConfigVisibleError {
  std::string code;
  LocalCustomConfigEnvironment environment = LocalCustomConfigEnvironment::development;
  std::string message;
  std::string severity = "error";
  std::vector<LocalCustomConfigValidationError> validation_errors;
  bool visible = true;
  bool operator==(const LocalCustomConfigVisibleError&) const = default;
};

struct LocalCustomConfigReadState {
  std::optional<model::LocalCustomConfig> config;
  RuntimeResourceEnvironment environment = RuntimeResourceEnvironment::production;
  std::optional<LocalCustomConfigVisibleError> error;
  LocalCustomConfigReadStatus status = LocalCustomConfigReadStatus::missing;
  bool operator==(const LocalCustomConfigReadState&) const = default;
};

std::string_view to_string(LocalCustomConfigReadStatus status);
Json to_json(const LocalCustomConfigReadState& state);

std::filesystem::path config_path(const std::filesystem::path& base,
                                  LocalCustomConfigEnvironment environment,
                                  std::uint8_t schema_version);

// `build` gives the validation its canonical staging front.
LocalCustomConfigReadState read_local_custom_config(
    const std::filesystem::path& base, RuntimeResourceEnvironment environment,
    std::string_view active_front_origin,
    const build_config::BuildSettings& build = build_config::compiled_settings());
LocalCustomConfigReadState read_config_file(
    const std::filesystem::path& path, LocalCustomConfigEnvironment environment,
    std::string_view active_front_origin,
    const build_config::BuildSettings& build = build_config::compiled_settings());
LocalCustomConfigReadState read_failed_state(LocalCustomConfigEnvironment environment,
                                             std::string system_error);
LocalCustomConfigReadState invalid_read_state(LocalCustomConfigEnvironment environment,
                                              std::vector<LocalCustomConfigValidationError> errors);

// The system steps of a write, so tests can make one of them fail.
struct WriteOps {
  // Creates the temporary file exclusively, mode 0600; a descriptor or -1 with errno.
  std::function<int(const std::filesystem::path&)> create;
  // Writes everything; false with errno on failure.
  std::function<bool(int fd, std::string_view bytes)> write_all;
  // A full flush to stable storage; -1 with errno on failure.
  std::function<int(int fd)> full_flush;
  // Reads the temporary file back (metadata check and bounded read).
  std::function<Result<std::string>(const std::filesystem::path&)> read_back;
  std::function<Status(const std::filesystem::path&, const std::filesystem::path&)> replace;
};
const WriteOps& system_write_ops();

Status write_local_custom_config(
    const std::filesystem::path& base, LocalCustomConfigEnvironment environment,
    std::string_view active_front_origin, const model::LocalCustomConfig& config,
    const WriteOps& ops = system_write_ops(),
    const build_config::BuildSettings& build = build_config::compiled_settings());

Status remove_local_custom_config(const std::filesystem::path& base,
                                  LocalCustomConfigEnvironment environment);

}  // namespace vessa::local_custom_config::store
