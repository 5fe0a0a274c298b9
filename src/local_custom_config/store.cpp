/*
 * Reads, writes and removes the custom configuration document, one folder per environment. A read
 * tries the version 2 file, then the version 1 file if the first is missing, and passes the bytes
 * through a size limit, a JSON parse and validation; failures become states that carry a visible
 * error. A write goes to a temporary file that is flushed, read back and judged by the same parse
 * and validation before it replaces the version 2 file, so a failed check leaves the stored
 * document untouched. The system calls of a write come through a table of operations, which lets a
 * caller substitute them.
 */
#include "local_custom_config/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "filesystem/replace_file.hpp"

namespace vessa::local_custom_config::store {
namespace {

constexpr std::string_view kCurrentName = "local-custom-resource-config.v2.json";
constexpr std::string_view kLegacyName = "local-custom-resource-config.v1.json";
constexpr std::string_view kNotRegular = "path is not a regular file";

RuntimeResourceEnvironment runtime_of(LocalCustomConfigEnvironment environment) {
  return environment == LocalCustomConfigEnvironment::staging
             ? RuntimeResourceEnvironment::staging
             : RuntimeResourceEnvironment::development;
}

// Wraps a problem with the document as a whole in the list form that validation uses, with "$" as
// its path.
LocalCustomConfigReadState single_error(LocalCustomConfigEnvironment environment, std::string code,
                                        std::string message) {
  return invalid_read_state(
      environment, {validation::validation_error("$", std::move(code), std::move(message))});
}

LocalCustomConfigReadState too_large(LocalCustomConfigEnvironment environment) {
  return single_error(environment, "CONFIG_TOO_LARGE", "Custom configuration exceeds 2 MiB");
}

// Owns one descriptor and closes it on every early return. Copying is deleted because two owners
// would close the same number twice, and the second close could hit an unrelated file opened in
// between.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, which the destructor skips, so the caller becomes the one who closes.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens a file for reading, following links, and reads at most `limit` bytes. A file that is
// not regular is never read (a FIFO would block, a device never end).
Result<std::string> read_regular_bounded(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer, so the type
  // check below is reached. O_NOCTTY keeps a terminal device from becoming the controlling
  // terminal.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return fail(base::os_error(errno));
  struct stat info {};
  // Asks the open descriptor rather than the path, so the type checked belongs to the very file
  // that is read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return fail(base::os_error(errno));
  if (S_ISDIR(info.st_mode)) return fail(base::os_error(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail(std::string(kNotRegular));
  std::string out;
  char buffer[64 * 1024];
  // Short reads are fine because each round asks for what is left. With a limit of 100,000 the
  // first round asks for 65,536 bytes and, if it gets them all, the second for 34,464. Reaching
  // the limit is not an error here; callers pass one byte more than they accept and check the
  // size.
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buffer, limit - out.size());
    ssize_t got = ::read(fd.get(), buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(base::os_error(errno));
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// The size from stat refuses a large file before it is opened. The second check covers a file that
// grew in between: the read may return kMaxConfigBytes + 1 bytes, and that one extra byte proves
// the excess.
Result<std::string> system_read_back(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(base::os_error(errno));
  if (!S_ISREG(info.st_mode)) return fail(std::string(kNotRegular));
  auto too_big = fmt::format("file exceeds {} bytes", kMaxConfigBytes);
  if (static_cast<std::uint64_t>(info.st_size) > kMaxConfigBytes) return fail(too_big);
  auto bytes = read_regular_bounded(path, kMaxConfigBytes + 1);
  if (!bytes) return bytes;
  if (bytes->size() > kMaxConfigBytes) return fail(too_big);
  return bytes;
}

// Returns a descriptor, or -1 with errno set, which write_through turns into its message. O_EXCL
// makes an existing name an error, so no other file is overwritten.
int system_create(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // The umask never widens or narrows the final mode.
  if (::fchmod(fd, 0600) != 0) {
    // close and unlink may change errno, so the fchmod error is kept across them for the caller's
    // message.
    int saved = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = saved;
    return -1;
  }
  return fd;
}

// A write may accept just part of the bytes; the view then shrinks from the front and the loop
// continues with the rest. On false, errno holds the reason.
bool system_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// A flush interrupted by a signal is repeated. Zero means success, otherwise errno tells the
// cause.
int system_full_flush(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// A file that does not exist counts as removed, so callers need not check which of the two
// versions is present.
Status remove_one(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(
        fmt::format("failed to remove local custom configuration: {}", base::os_error(errno)));
  }
  return ok();
}

// Order matters: the bytes are flushed before they are read back, and replace comes last, once the
// content has proved itself. Until then the document at `path` is not touched. Early returns leave
// the temporary file behind, and write_local_custom_config unlinks it.
Status write_through(const std::filesystem::path& temporary, const std::filesystem::path& path,
                     LocalCustomConfigEnvironment environment, std::string_view active_front_origin,
                     const model::LocalCustomConfig& config, const std::string& bytes,
                     const WriteOps& ops, const build_config::BuildSettings& build) {
  int raw = ops.create(temporary);
  if (raw < 0) {
    return fail(
        fmt::format("failed to create local custom configuration: {}", base::os_error(errno)));
  }
  Fd fd(raw);
  // The flush is skipped when the write fails, so errno still describes the write.
  if (!ops.write_all(fd.get(), bytes) || ops.full_flush(fd.get()) != 0) {
    return fail(
        fmt::format("failed to persist local custom configuration: {}", base::os_error(errno)));
  }
  ::close(fd.release());

  auto back = ops.read_back(temporary);
  if (!back) {
    return fail(fmt::format("failed to verify local custom configuration: {}", back.error()));
  }
  // Same parse option and validation as read_config_file, so a document that the next read would
  // reject is caught here, before it replaces anything.
  auto parsed = base::json::parse_strict(*back, {.refuse_duplicate_keys = false});
  if (!parsed) {
    return fail(
        fmt::format("serialized local custom configuration is invalid: {}", parsed.error()));
  }
  auto judged = validation::validate_local_custom_config_for_front_origin(
      *parsed, environment, active_front_origin, build);
  if (!judged.value) return fail("Serialized local resource override configuration is invalid");
  // Being valid is not enough: a field lost or altered in serialization could still validate, so
  // the value read back must equal the one meant to be saved.
  if (!(*judged.value == config)) {
    return fail("Serialized local resource override configuration changed unexpectedly");
  }
  return ops.replace(temporary, path);
}

}  // namespace

std::string_view to_string(LocalCustomConfigReadStatus status) {
  switch (status) {
    case LocalCustomConfigReadStatus::disabled:
      return "disabled";
    case LocalCustomConfigReadStatus::invalid:
      return "invalid";
    case LocalCustomConfigReadStatus::loaded:
      return "loaded";
    case LocalCustomConfigReadStatus::missing:
      return "missing";
  }
  // Reached just for a value outside the enumerators; without a default label the compiler can
  // warn when a new status lacks a case.
  return "missing";
}

// "config" and "error" are present in every answer, as null when empty, so a consumer can rely on
// the keys.
Json to_json(const LocalCustomConfigReadState& state) {
  Json out = Json::object();
  out["config"] = state.config ? model::to_json(*state.config) : Json(nullptr);
  out["environment"] = std::string(model::to_string(state.environment));
  if (state.error) {
    Json errors = Json::array();
    for (const auto& e : state.error->validation_errors) errors.push_back(validation::to_json(e));
    out["error"] = Json{{"code", state.error->code},
                        {"environment", std::string(model::to_string(state.error->environment))},
                        {"message", state.error->message},
                        {"severity", state.error->severity},
                        {"validationErrors", std::move(errors)},
                        {"visible", state.error->visible}};
  } else {
    out["error"] = nullptr;
  }
  out["status"] = std::string(to_string(state.status));
  return out;
}

// Version 1 selects the legacy name and every other number the current one. Version 2 gives
// <base>/config/<environment>/local-custom-resource-config.v2.json.
std::filesystem::path config_path(const std::filesystem::path& base,
                                  LocalCustomConfigEnvironment environment,
                                  std::uint8_t schema_version) {
  return base / "config" / std::string(model::to_string(environment)) /
         std::string(schema_version == 1 ? kLegacyName : kCurrentName);
}

// Shares the invalid status with invalid_read_state but has its own code, which separates a file
// that could not be read from one whose content was refused. The system's text travels in the
// single validation error.
LocalCustomConfigReadState read_failed_state(LocalCustomConfigEnvironment environment,
                                             std::string system_error) {
  LocalCustomConfigReadState state;
  state.environment = runtime_of(environment);
  state.status = LocalCustomConfigReadStatus::invalid;
  state.error = LocalCustomConfigVisibleError{
      "LOCAL_CUSTOM_CONFIG_READ_FAILED",
      environment,
      "Local resource overrides could not be read and were ignored for this application launch.",
      "error",
      {validation::validation_error("$", "READ_FAILED", std::move(system_error))},
      true};
  return state;
}

LocalCustomConfigReadState invalid_read_state(
    LocalCustomConfigEnvironment environment,
    std::vector<LocalCustomConfigValidationError> errors) {
  LocalCustomConfigReadState state;
  state.environment = runtime_of(environment);
  state.status = LocalCustomConfigReadStatus::invalid;
  state.error = LocalCustomConfigVisibleError{
      "LOCAL_CUSTOM_CONFIG_INVALID",
      environment,
      "Local resource overrides are invalid and were ignored for this application launch.",
      "error",
      std::move(errors),
      true};
  return state;
}

LocalCustomConfigReadState read_config_file(const std::filesystem::path& path,
                                            LocalCustomConfigEnvironment environment,
                                            std::string_view active_front_origin,
                                            const build_config::BuildSettings& build) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // Just ENOENT means missing, which allows the fallback to version 1; a dangling link gives it
    // too. Other errors, such as a denied folder, are reported. The status is left at its default
    // here, and the fallback depends on that default being missing.
    if (errno == ENOENT) {
      LocalCustomConfigReadState missing;
      missing.environment = runtime_of(environment);
      return missing;
    }
    return read_failed_state(environment, base::os_error(errno));
  }
  if (static_cast<std::uint64_t>(info.st_size) > kMaxConfigBytes) return too_large(environment);
  // Reads one byte past the limit, so a file that grew after the stat is seen as too large instead
  // of being cut off and parsed.
  auto bytes = read_regular_bounded(path, kMaxConfigBytes + 1);
  if (!bytes) return read_failed_state(environment, bytes.error());
  if (bytes->size() > kMaxConfigBytes) return too_large(environment);
  auto parsed = base::json::parse_strict(*bytes, {.refuse_duplicate_keys = false});
  if (!parsed) {
    return single_error(environment, "INVALID_JSON", "Custom configuration is not valid JSON");
  }
  auto judged = validation::validate_local_custom_config_for_front_origin(
      *parsed, environment, active_front_origin, build);
  if (!judged.value) return invalid_read_state(environment, std::move(judged.errors));
  LocalCustomConfigReadState loaded;
  loaded.config = std::move(judged.value);
  loaded.environment = runtime_of(environment);
  loaded.status = LocalCustomConfigReadStatus::loaded;
  return loaded;
}

LocalCustomConfigReadState read_local_custom_config(const std::filesystem::path& base,
                                                    RuntimeResourceEnvironment environment,
                                                    std::string_view active_front_origin,
                                                    const build_config::BuildSettings& build) {
  // Production returns before a path is built, so no file is looked at there.
  if (environment == RuntimeResourceEnvironment::production) {
    LocalCustomConfigReadState disabled;
    disabled.environment = RuntimeResourceEnvironment::production;
    disabled.status = LocalCustomConfigReadStatus::disabled;
    return disabled;
  }
  auto document_environment = environment == RuntimeResourceEnvironment::staging
                                  ? LocalCustomConfigEnvironment::staging
                                  : LocalCustomConfigEnvironment::development;
  auto current = read_config_file(config_path(base, document_environment, 2), document_environment,
                                  active_front_origin, build);
  // An invalid or unreadable version 2 file is returned as it is. Falling back then would apply an
  // older document and hide the error from the user.
  if (current.status != LocalCustomConfigReadStatus::missing) return current;
  return read_config_file(config_path(base, document_environment, 1), document_environment,
                          active_front_origin, build);
}

// Built once on first use and shared by reference; the static lives until the program ends, so
// callers may keep the reference.
const WriteOps& system_write_ops() {
  static const WriteOps ops{system_create, system_write_all, system_full_flush, system_read_back,
                            [](const std::filesystem::path& from, const std::filesystem::path& to) {
                              return filesystem::replace_file(from, to);
                            }};
  return ops;
}

// Writes version 2 whatever was loaded before. A version 1 file stays on disk, but reads no longer
// reach it while the version 2 file exists.
Status write_local_custom_config(const std::filesystem::path& base,
                                 LocalCustomConfigEnvironment environment,
                                 std::string_view active_front_origin,
                                 const model::LocalCustomConfig& config, const WriteOps& ops,
                                 const build_config::BuildSettings& build) {
  auto path = config_path(base, environment, 2);
  auto folder = path.parent_path();
  if (folder.empty()) return fail("local custom config path has no parent");
  // Missing folders are made private; existing ones are left as they are.
  std::filesystem::path made;
  // Creates the folders from the top down: for /a/b the calls are for /, /a and /a/b. Folders that
  // exist answer EEXIST, which is accepted.
  for (const auto& part : folder) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(
          fmt::format("failed to create local custom config directory: {}", base::os_error(errno)));
    }
  }
  // EEXIST is also the answer when a plain file has the folder's name, so the result is checked to
  // be a directory.
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    return fail(
        fmt::format("failed to create local custom config directory: {}", base::os_error(errno)));
  }
  if (!S_ISDIR(info.st_mode)) {
    return fail(
        fmt::format("failed to create local custom config directory: {}", base::os_error(ENOTDIR)));
  }
  auto name = path.filename().string();
  if (!base::utf8::is_valid(name)) return fail("local custom config path has no UTF-8 file name");
  auto uuid = base::Uuid::generate();
  if (!uuid)
    return fail(fmt::format("failed to create local custom configuration: {}", uuid.error()));
  // The temporary file sits beside its target, so the replacement stays within one folder. Process
  // id and UUID keep concurrent writers from choosing the same name.
  auto temporary = folder / fmt::format("{}.{}.{}.tmp", name, ::getpid(), uuid->to_string());

  std::string bytes;
  // Serialization may throw; it is turned into a failed status here, before a temporary file
  // exists.
  try {
    bytes = model::to_indented_text(config);
  } catch (const std::exception& e) {
    return fail(fmt::format("failed to serialize local custom configuration: {}", e.what()));
  }
  bytes.push_back('\n');
  // The final newline counts: a text of exactly kMaxConfigBytes is one byte over and refused, just
  // as the reader would refuse it.
  if (bytes.size() > kMaxConfigBytes) {
    return fail("Local resource override configuration exceeds 2 MiB");
  }
  // The status is kept in a variable so that the cleanup below runs on success and failure alike.
  auto status =
      write_through(temporary, path, environment, active_front_origin, config, bytes, ops, build);
  // After a successful replace the temporary name is gone; otherwise nothing of it stays.
  ::unlink(temporary.c_str());
  return status;
}

// Both versions have to go: with just the version 2 file deleted, the next read would fall back to
// version 1 and bring an older document back.
Status remove_local_custom_config(const std::filesystem::path& base,
                                  LocalCustomConfigEnvironment environment) {
  if (auto current = remove_one(config_path(base, environment, 2)); !current) return current;
  return remove_one(config_path(base, environment, 1));
}

}  // namespace vessa::local_custom_config::store
