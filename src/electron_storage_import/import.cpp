/*
 * Carries data from an Electron storage directory into the destination: the namespaces go into the
 * storage state, and onboarding data becomes a separate file. The two halves have separate
 * completion marks, the store's own record and the existence of onboarding.json, so a run
 * interrupted between them resumes with the half still open. Source data is loaded before anything
 * is written. The public overloads differ in whether they bring an earlier reading and a store of
 * their own, and lead to one shared routine. The analytics identity is read separately, and its
 * failures are logged, not returned.
 */
#include "electron_storage_import/import.hpp"

#include <cerrno>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "electron_storage_import/source.hpp"
#include "filesystem/replace_file.hpp"
#include "filesystem/temporary_file.hpp"
#include "observability/event_log.hpp"

namespace vessa::electron_storage_import {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The limit is inclusive and counts bytes, not characters.
constexpr std::size_t kMaxDistinctIdBytes = 512;
constexpr std::string_view kOverlap =
    "Electron storage import source and destination must not overlap";

std::vector<std::string> namespace_names() {
  return {kNamespaces.begin(), kNamespaces.end()};
}

void log_seed_skipped(std::string_view reason) {
  observability::log_event("WARN", "vessa", "migration.posthog_identity_seed_skipped",
                           {{"reason", reason}});
}

// The canonical source and destination, which must be apart.
Result<std::pair<fs::path, fs::path>> canonical_pair(const fs::path& source,
                                                     const fs::path& destination) {
  // Both are made canonical before they are compared, so that two spellings of one directory, for
  // instance through a symbolic link, cannot pass as separate.
  auto sc = canonical_regular_directory(source, kSourceLabel);
  if (!sc) return fail(sc.error());
  auto dc = canonical_regular_directory(destination, kDestinationLabel);
  if (!dc) return fail(dc.error());
  if (paths_overlap(*sc, *dc)) return fail(std::string(kOverlap));
  return std::pair(std::move(*sc), std::move(*dc));
}

}  // namespace

// Has three outcomes: true for no entry, false for a regular file, and an error for anything else.
// lstat looks at the entry itself, so a symbolic link is an error even when its target is missing
// or is a regular file.
Result<bool> destination_is_absent(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return true;
    return fail(fmt::format("cannot inspect Electron storage import destination {}: {}",
                            path.string(), base::os_error(errno)));
  }
  if (S_ISREG(info.st_mode)) return false;
  return fail(
      fmt::format("Electron storage import destination is not a regular file: {}", path.string()));
}

Status write_json_atomically(const fs::path& destination, const Json& object) {
  auto absent = destination_is_absent(destination);
  if (!absent) return fail(absent.error());
  // An existing file is success and is left as it is, which makes a repeated call harmless.
  if (!*absent) return ok();
  const fs::path parent = destination.parent_path();
  if (parent.empty()) return fail("Electron storage import destination has no parent");
  const std::string name = destination.filename().string();
  if (name.empty() || base::utf8::to_valid(name) != name) {
    return fail("Electron storage import destination has no UTF-8 file name");
  }
  auto uuid = base::Uuid::generate();
  if (!uuid) return fail(fmt::format("cannot stage {}: {}", destination.string(), uuid.error()));
  // Staged beside the destination, so the final step stays within one directory. The UUID keeps
  // concurrent attempts from sharing a name.
  const fs::path temporary =
      parent / fmt::format(".{}.electron-import-{}.tmp", name, uuid->to_string());
  // Serialised before the temporary file is created: dump() throws on strings that are not UTF-8,
  // and at this point there is nothing to remove.
  const std::string bytes = object.dump();
  // O_EXCL insists on creating the file, so an entry already under that name makes the call fail
  // instead of being written to.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    return fail(fmt::format("cannot stage {}: {}", destination.string(), base::os_error(errno)));
  }
  Status done = filesystem::write_all(fd, bytes);
  // The descriptor is closed whether or not the write succeeded. A failed close counts as a failed
  // write, but does not replace an earlier error.
  if (::close(fd) != 0 && done) done = fail(base::os_error(errno));
  if (!done) {
    done = fail(fmt::format("cannot stage {}: {}", destination.string(), done.error()));
  } else {
    done = filesystem::replace_file(temporary, destination);
  }
  // Covers failed writes and failed replacement alike, so neither leaves the temporary file
  // behind.
  if (!done) ::unlink(temporary.c_str());
  return done;
}

// Returns nothing in two ways: with a log entry when the storage or common.json cannot be read or
// is not an object, and silently when the storage, file or member is absent or the identity is
// unusable.
std::optional<std::string> load_posthog_distinct_id(const fs::path& source_root) {
  auto storage = canonical_storage_directory(source_root);
  if (!storage) {
    log_seed_skipped("source_storage_unavailable");
    return std::nullopt;
  }
  if (!*storage) return std::nullopt;
  auto common = read_optional_json(**storage / "common.json", **storage, kNamespaceCap);
  if (!common || (*common && !(*common)->is_object())) {
    log_seed_skipped("source_storage_unavailable");
    return std::nullopt;
  }
  if (!*common) return std::nullopt;
  auto member = (*common)->find(std::string(kPosthogMember));
  if (member == (*common)->end()) return std::nullopt;
  Json id = decode_stored_value(*member);
  if (!id.is_string()) return std::nullopt;
  auto text = id.get<std::string>();
  // The text is taken whole or not at all; an overlong identity is not shortened, since a
  // shortened one would be a different identity.
  if (text.empty() || text.size() > kMaxDistinctIdBytes ||
      base::utf8::has_control_character(text)) {
    return std::nullopt;
  }
  return text;
}

namespace {

// The order matters: ask what is already done, load what is needed, store the namespaces, then
// write onboarding.json. If that last write fails, the next run finds the namespaces consumed and
// the file absent, and does just the file.
Result<std::uint64_t> import_with(const fs::path& source, const fs::path& destination,
                                  std::optional<StorageReading> reading,
                                  preload::storage::StorageState& store) {
  auto pair = canonical_pair(source, destination);
  if (!pair) return fail(pair.error());
  const auto& [sc, dc] = *pair;
  const fs::path onboarding_path = dc / "onboarding.json";
  auto imported = store.electron_storage_namespaces_consumed_at(dc, namespace_names());
  if (!imported) return fail(imported.error());
  auto absent = destination_is_absent(onboarding_path);
  if (!absent) return fail(absent.error());
  // Both halves are done, so the source's contents are not read at all.
  if (*imported && !*absent) return std::uint64_t{0};

  std::optional<LoadedStorage> storage;
  if (!*imported) {
    // A reading taken before is this source's only while it resolves to the same directory.
    const bool read_before = reading && reading->root && *reading->root == sc;
    // A reading whose root is unset or differs from the canonical source is ignored, and the
    // storage is loaded afresh.
    auto loaded = read_before ? std::move(reading->storage) : load_storage(sc);
    if (!loaded) return fail(loaded.error());
    storage = std::move(*loaded);
  }
  std::optional<Json> onboarding;
  // No usable onboarding data is not an error: nothing is written then, and a later run looks
  // again.
  if (*absent) onboarding = load_usable_onboarding(sc);
  // A namespace left out is marked imported with the others below: it could never be read, and
  // retrying it would hold the whole step back at every start.
  if (storage) {
    for (const auto& skipped : storage->skipped) record_skipped_source_file(skipped);
  }
  if (!*imported) {
    // The items are handed over, not copied: they can run to the three namespace files' size.
    auto done = store.import_electron_storage_namespaces_at(
        dc, namespace_names(), storage ? std::move(storage->items) : preload::storage::Map());
    if (!done) return fail(done.error());
  }
  if (onboarding) {
    if (auto written = write_json_atomically(onboarding_path, *onboarding); !written) {
      return fail(written.error());
    }
  }
  // Moving the items out left this count intact. It is 0 when the source had no storage or when
  // just the onboarding half was left to do.
  return storage ? storage->namespaces_read : std::uint64_t{0};
}

}  // namespace

Result<std::uint64_t> import_from_source(const fs::path& source, const fs::path& destination,
                                         preload::storage::StorageState& store) {
  return import_with(source, destination, std::nullopt, store);
}

// Without a store argument, the one returned by preload::storage::storage() is used.
Result<std::uint64_t> import_from_source(const fs::path& source, const fs::path& destination) {
  return import_from_source(source, destination, preload::storage::storage());
}

Result<std::uint64_t> import_from_source(const fs::path& source, const fs::path& destination,
                                         StorageReading reading,
                                         preload::storage::StorageState& store) {
  return import_with(source, destination, std::move(reading), store);
}

Result<std::uint64_t> import_from_source(const fs::path& source, const fs::path& destination,
                                         StorageReading reading) {
  return import_from_source(source, destination, std::move(reading), preload::storage::storage());
}

// Answers for the namespaces alone: true does not mean that onboarding.json exists. A destination
// that is not a usable directory gives an error, not false.
Result<bool> storage_import_completed(const fs::path& destination,
                                      preload::storage::StorageState& store) {
  auto dc = canonical_regular_directory(destination, kDestinationLabel);
  if (!dc) return fail(dc.error());
  return store.electron_storage_namespaces_consumed_at(*dc, namespace_names());
}

Result<bool> storage_import_completed(const fs::path& destination) {
  return storage_import_completed(destination, preload::storage::storage());
}

}  // namespace vessa::electron_storage_import
