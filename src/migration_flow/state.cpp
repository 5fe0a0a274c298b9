/*
 * Turns the setup record into compact JSON and back, and replaces the file on disk through a
 * temporary one. Reading goes from `lstat` and a capped read through strict parsing into
 * `record_of`, whose faults travel as a `Malformed` exception that `parse_state` turns into one
 * error text, and ends in `validate`. Writing runs `validate` first, then fills a temporary file
 * in the same directory and moves it into place. Nothing here takes `flow_lock`; code that reads,
 * changes and writes the record has to hold it throughout.
 */
#include "migration_flow/state.hpp"

#include <array>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/os_error.hpp"
#include "base/uuid.hpp"
#include "filesystem/replace_file.hpp"

namespace vessa::migration_flow {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Each table lists its words in the order of the enumerators, since `to_word` and `from_word`
// convert between position and enum value by a plain cast. Reordering one side alone would
// silently change the meaning of stored documents.
constexpr std::array<std::string_view, 3> kStatusWords = {"pending", "in_progress",
                                                          "setup_complete"};
constexpr std::array<std::string_view, 6> kStepWords = {
    "source",  "storage", "premiere_access", "after_effects_access", "adobe_directories",
    "complete"};
constexpr std::array<std::string_view, 3> kTransferWords = {"pending", "applied", "not_present"};
constexpr std::array<std::string_view, 3> kFolderWords = {"pending", "granted", "not_required"};

constexpr std::string_view kMalformed = "migration setup state is malformed or unsupported";
constexpr std::string_view kContradicts =
    "migration setup current step contradicts its durable evidence";

// The position of the match becomes the enum value: "storage" is found at index 1 of the step
// words and gives `MigrationFlowStep::storage`.
template <typename E, std::size_t N>
std::optional<E> from_word(const std::array<std::string_view, N>& words, std::string_view word) {
  for (std::size_t k = 0; k < N; ++k) {
    if (words[k] == word) return static_cast<E>(k);
  }
  return std::nullopt;
}

// Any fault of the text; the reader's own message is not passed on.
struct Malformed {};

template <typename E, std::size_t N>
E word_of(const Json& value, const std::array<std::string_view, N>& words) {
  if (!value.is_string()) throw Malformed{};
  auto found = from_word<E>(words, value.get_ref<const std::string&>());
  if (!found) throw Malformed{};
  return *found;
}

template <typename T>
T unsigned_of(const Json& value) {
  // A whole number as written: a fraction, an exponent or a sign makes it another kind.
  if (!value.is_number_unsigned()) throw Malformed{};
  auto number = value.get<std::uint64_t>();
  // The range test comes before the narrowing cast: in a 32-bit field 4294967296 would otherwise
  // turn into 0.
  if (number > std::numeric_limits<T>::max()) throw Malformed{};
  return static_cast<T>(number);
}

bool bool_of(const Json& value) {
  if (!value.is_boolean()) throw Malformed{};
  return value.get<bool>();
}

// Reads an object's members into `slots` by key: each key of `keys` at most once (the parser
// already refuses a repeated key), no key outside them. Answers the present values by position.
template <std::size_t N>
std::array<const Json*, N> members(const Json& object,
                                   const std::array<std::string_view, N>& keys) {
  if (!object.is_object()) throw Malformed{};
  // The answer holds pointers into `object`, so that object must outlive it. A missing key stays a
  // null pointer, which lets the caller decide whether the field is optional.
  std::array<const Json*, N> found{};
  for (const auto& [key, value] : object.items()) {
    std::size_t k = 0;
    while (k < N && keys[k] != key) ++k;
    if (k == N) throw Malformed{};
    found[k] = &value;
  }
  return found;
}

// Refuses an absent key only. A key written as JSON null gets through here and is refused by the
// type check that follows.
const Json& required(const Json* value) {
  if (value == nullptr) throw Malformed{};
  return *value;
}

// `record_of` addresses these by number, from `m[0]` to `m[11]`, so a key added, removed or moved
// here needs the same change there.
constexpr std::array<std::string_view, 12> kKeys = {"schemaVersion",
                                                    "flowVersion",
                                                    "revision",
                                                    "status",
                                                    "currentStep",
                                                    "sourceRuntime",
                                                    "storageImported",
                                                    "storageNamespacesImported",
                                                    "launchAtLoginPreference",
                                                    "launchAtLoginTransfer",
                                                    "folderAccess",
                                                    "adobeDirectoriesSaved"};
constexpr std::array<std::string_view, 2> kFolderKeys = {"premiere", "afterEffects"};

MigrationFlowState record_of(const Json& document) {
  auto m = members(document, kKeys);
  MigrationFlowState state;
  state.schema_version = unsigned_of<std::uint32_t>(required(m[0]));
  state.flow_version = unsigned_of<std::uint32_t>(required(m[1]));
  state.revision = unsigned_of<std::uint64_t>(required(m[2]));
  state.status = word_of<MigrationFlowStatus>(required(m[3]), kStatusWords);
  // Clears the member's default of `source`; without this a document lacking the key would appear
  // to name the first step. Absent and null both mean no step, which `validate` accepts only for a
  // completed setup.
  state.current_step = std::nullopt;
  if (m[4] != nullptr && !m[4]->is_null()) {
    state.current_step = word_of<MigrationFlowStep>(*m[4], kStepWords);
  }
  const Json& runtime = required(m[5]);
  if (!runtime.is_string()) throw Malformed{};
  state.source_runtime = runtime.get<std::string>();
  state.storage_imported = bool_of(required(m[6]));
  state.storage_namespaces_imported = unsigned_of<std::uint64_t>(required(m[7]));
  if (m[8] != nullptr && !m[8]->is_null()) state.launch_at_login_preference = bool_of(*m[8]);
  state.launch_at_login_transfer =
      word_of<PreferenceTransferStatus>(required(m[9]), kTransferWords);
  auto folders = members(required(m[10]), kFolderKeys);
  state.folder_access.premiere = word_of<FolderAccessStatus>(required(folders[0]), kFolderWords);
  state.folder_access.after_effects =
      word_of<FolderAccessStatus>(required(folders[1]), kFolderWords);
  state.adobe_directories_saved = bool_of(required(m[11]));
  return state;
}

Status stage_failed(int error_number) {
  return fail(fmt::format("cannot stage migration setup state: {}", base::os_error(error_number)));
}

ssize_t system_write(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}

// `open` takes a variable argument list, so it does not fit the type of `StagingOps::create`; this
// wrapper has the fixed signature.
int system_create(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}

// Creates, fills and closes the temporary file; the error is the staging text.
// `created` tells whether the file exists now, so only our own file is ever removed.
Status write_temporary(const StagingOps& ops, const fs::path& temporary, std::string_view bytes,
                       bool& created) {
  // `O_EXCL` makes the call fail if the name already exists, so no other file is overwritten, and
  // `O_NOFOLLOW` refuses a link. The process umask narrows the 0666.
  int fd =
      ops.create(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return stage_failed(errno);
  created = true;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the data: of 300 bytes the first call might store 100, and the
    // next then starts at offset 100 with 200 left.
    ssize_t wrote = ops.write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // `errno` is saved before `close`, which may overwrite it. A write of 0 bytes sets no error
      // number, so EIO is reported for it, and giving up keeps the loop from spinning.
      int error_number = wrote < 0 ? errno : EIO;
      ::close(fd);
      return stage_failed(error_number);
    }
    done += static_cast<std::size_t>(wrote);
  }
  // Some file systems report a delayed write error only on close, so this too counts as a failed
  // stage.
  if (::close(fd) != 0) return stage_failed(errno);
  return ok();
}

}  // namespace

std::string_view to_word(MigrationFlowStatus status) {
  return kStatusWords[static_cast<std::size_t>(status)];
}
std::string_view to_word(MigrationFlowStep step) {
  return kStepWords[static_cast<std::size_t>(step)];
}
std::string_view to_word(PreferenceTransferStatus status) {
  return kTransferWords[static_cast<std::size_t>(status)];
}
std::string_view to_word(FolderAccessStatus status) {
  return kFolderWords[static_cast<std::size_t>(status)];
}
std::optional<MigrationFlowStep> parse_step(std::string_view word) {
  return from_word<MigrationFlowStep>(kStepWords, word);
}

// Derives the step from what earlier steps left in the record, tested in the order they run; the
// first missing piece of evidence decides. With the transfer `applied`, Premiere `granted` and
// After Effects `pending`, the answer is `after_effects_access`.
MigrationFlowStep MigrationFlowState::expected_step() const {
  if (launch_at_login_transfer == PreferenceTransferStatus::pending) {
    // The source step leaves no field of its own. Its evidence is the revision, which `advance`
    // raises from 0 to 1 when that step succeeds.
    return revision == 0 ? MigrationFlowStep::source : MigrationFlowStep::storage;
  }
  if (folder_access.premiere == FolderAccessStatus::pending) {
    return MigrationFlowStep::premiere_access;
  }
  if (folder_access.after_effects == FolderAccessStatus::pending) {
    return MigrationFlowStep::after_effects_access;
  }
  if (!adobe_directories_saved) return MigrationFlowStep::adobe_directories;
  return MigrationFlowStep::complete;
}

Status MigrationFlowState::validate() const {
  if (schema_version != kSchemaVersion || flow_version != kFlowVersion) {
    return fail("migration setup state uses an unsupported version");
  }
  if (source_runtime != "electron") return fail("migration setup source runtime must be Electron");
  if (status == MigrationFlowStatus::setup_complete) {
    if (current_step) return fail(std::string(kContradicts));
    if (!adobe_directories_saved) {
      return fail("completed migration setup has no saved Adobe directories");
    }
  } else if (current_step != expected_step()) {
    // An unfinished record without a step also ends here, since an empty optional is unequal to
    // any step.
    return fail(std::string(kContradicts));
  }
  // The optional is tested for presence, not for its value: a preference of false that was applied
  // is consistent.
  if (launch_at_login_transfer == PreferenceTransferStatus::applied &&
      !launch_at_login_preference) {
    return fail("applied launch-at-login migration has no source preference");
  }
  if (launch_at_login_transfer == PreferenceTransferStatus::not_present &&
      launch_at_login_preference) {
    return fail("missing launch-at-login migration unexpectedly has a preference");
  }
  return ok();
}

std::string to_json_text(const MigrationFlowState& state) {
  // Gives the contained value or null, so a preference of false is written as false and stays
  // distinct from none.
  auto word_or_null = [](const auto& value) -> nlohmann::ordered_json {
    if (!value) return nullptr;
    return *value;
  };
  // `ordered_json` keeps insertion order, where the plain `Json` type would sort the keys, so the
  // order of these assignments is the order in the file.
  nlohmann::ordered_json folders;
  folders["premiere"] = to_word(state.folder_access.premiere);
  folders["afterEffects"] = to_word(state.folder_access.after_effects);
  nlohmann::ordered_json document;
  document["schemaVersion"] = state.schema_version;
  document["flowVersion"] = state.flow_version;
  document["revision"] = state.revision;
  document["status"] = to_word(state.status);
  document["currentStep"] = state.current_step
                                ? nlohmann::ordered_json(to_word(*state.current_step))
                                : nlohmann::ordered_json(nullptr);
  document["sourceRuntime"] = state.source_runtime;
  document["storageImported"] = state.storage_imported;
  document["storageNamespacesImported"] = state.storage_namespaces_imported;
  document["launchAtLoginPreference"] = word_or_null(state.launch_at_login_preference);
  document["launchAtLoginTransfer"] = to_word(state.launch_at_login_transfer);
  document["folderAccess"] = std::move(folders);
  document["adobeDirectoriesSaved"] = state.adobe_directories_saved;
  return document.dump();
}

Result<MigrationFlowState> parse_state(std::string_view text) {
  auto parsed = base::json::parse_strict(text);
  if (!parsed) return fail(std::string(kMalformed));
  MigrationFlowState state;
  try {
    state = record_of(*parsed);
  } catch (const Malformed&) {
    return fail(std::string(kMalformed));
  }
  if (auto valid = state.validate(); !valid) return fail(valid.error());
  return state;
}

Result<std::optional<MigrationFlowState>> read_state(const fs::path& directory) {
  return read_state_with(directory, [] {});
}

Result<std::optional<MigrationFlowState>> read_state_with(const fs::path& directory,
                                                          const std::function<void()>& between) {
  const fs::path path = directory / kStateFileName;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<MigrationFlowState>();
    return fail(fmt::format("cannot inspect migration setup state: {}", base::os_error(errno)));
  }
  // A file of exactly 65,536 bytes still passes. The type is settled before the read because
  // opening something like a pipe could block.
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kStateCap) {
    return fail("migration setup state must be a bounded regular file");
  }
  between();
  base::json::ReadOptions options;
  // One byte past the cap tells a file that grew after the look above.
  options.cap = kStateCap + 1;
  options.no_follow = true;
  auto bytes = base::json::read_file_capped(path, options);
  if (!bytes) {
    using Kind = base::json::FileReadError::Kind;
    switch (bytes.error().kind) {
      case Kind::too_large:
        return fail("migration setup state exceeds 64 KiB");
      case Kind::not_regular:
        return fail("migration setup state must be a bounded regular file");
      default:
        return fail(fmt::format("cannot read migration setup state: {}", bytes.error().message));
    }
  }
  // The reader was allowed one byte more than a document may have, so a file that grew to 65,537
  // bytes is caught here.
  if (bytes->size() > kStateCap) return fail("migration setup state exceeds 64 KiB");
  auto state = parse_state(*bytes);
  if (!state) return fail(state.error());
  return std::optional(std::move(*state));
}

const StagingOps& system_staging_ops() {
  static const StagingOps ops{system_create, system_write, filesystem::system_file_ops()};
  return ops;
}

Status stage_file_with(const StagingOps& ops, const fs::path& destination, std::string_view bytes) {
  const fs::path parent = destination.parent_path();
  if (parent.empty()) return fail("migration setup destination has no parent");
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return fail(base::os_error(error.value()));
  auto uuid = base::Uuid::generate();
  if (!uuid) return fail(fmt::format("cannot stage migration setup state: {}", uuid.error()));
  // Placed beside the destination because a rename works only within one file system; the UUID
  // keeps concurrent stagings apart.
  const fs::path temporary = parent / fmt::format(".migration-{}.tmp", uuid->to_string());
  if (bytes.size() > kStateCap) return fail("migration setup JSON exceeds 64 KiB");
  bool created = false;
  auto staged = write_temporary(ops, temporary, bytes, created);
  // Runs only once the temporary file is completely written and closed, so a partial text is not
  // moved over the document.
  if (staged) staged = filesystem::replace_file_with(ops.replace, temporary, destination);
  if (!staged && created) {
    // The old document stays; a left-over temporary would only be clutter.
    ::unlink(temporary.c_str());
  }
  return staged;
}

Status write_state_with(const StagingOps& ops, const fs::path& directory,
                        const MigrationFlowState& state) {
  if (auto valid = state.validate(); !valid) return valid;
  return stage_file_with(ops, directory / kStateFileName, to_json_text(state));
}

Status write_state(const fs::path& directory, const MigrationFlowState& state) {
  return write_state_with(system_staging_ops(), directory, state);
}

// The function-local static is created on first use, with thread-safe initialisation.
// `initialize_if_needed` and `advance_locked` take this lock; `advance` does not and relies on its
// caller.
base::Poisonable<std::monostate>& flow_lock() {
  static base::Poisonable<std::monostate> lock;
  return lock;
}

}  // namespace vessa::migration_flow
