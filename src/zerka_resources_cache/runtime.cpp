/*
 * Runs the cache operations over a single lease behind a poisonable lock and one envelope file per
 * subject and app resource. A document goes through page load, ready, claim and bind in that
 * order, after which get, put and delete are accepted until a revoke or the next page load. These
 * three take a snapshot of the authorisation, let go of the lock, and later lock again to compare
 * the lease with the snapshot. Reading and writing envelopes therefore does not hold up a page
 * load, and a lease that changed meanwhile makes the operation fail.
 */
#include "zerka_resources_cache/runtime.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.hpp"
#include "base/os_error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "filesystem/replace_file.hpp"
#include "zerka_resources_cache/storage.hpp"
#include "zerka_resources_cache/validation.hpp"

namespace vessa::zerka_resources_cache {
namespace {

namespace auth = authorization;
using Json = nlohmann::json;

constexpr std::string_view kNotAbsolute =
    "Zerka Resources cache user-data directory must be absolute";
constexpr std::string_view kTokenInvalid = "Zerka Resources cache document token is invalid";
constexpr std::string_view kNotAwaiting =
    "Zerka Resources cache document is not awaiting a handshake";
constexpr std::string_view kTooManyHandshakes =
    "Zerka Resources cache has too many pending document handshakes";
constexpr std::string_view kAlreadyClaimed =
    "Zerka Resources cache capability was already claimed this document";
constexpr std::string_view kAlreadyBound = "Zerka Resources cache subject was already bound";
constexpr std::string_view kNoParent = "Zerka Resources cache path has no parent";
constexpr std::string_view kReadbackFailed = "Zerka Resources cache readback validation failed";

// Removes the put's temporary file on every way out (errors and panics alike) unless the commit
// has moved it into place.
class TemporaryCleanup {
 public:
  explicit TemporaryCleanup(std::filesystem::path path) : path_(std::move(path)) {}
  ~TemporaryCleanup() {
    // The result is ignored because the file may not exist, for instance when opening it failed.
    if (!committed_) (void)::unlink(path_.c_str());
  }
  TemporaryCleanup(const TemporaryCleanup&) = delete;
  TemporaryCleanup& operator=(const TemporaryCleanup&) = delete;
  // To be called only after the rename succeeded, when the temporary name no longer refers to the
  // file.
  void committed() { committed_ = true; }

 private:
  std::filesystem::path path_;
  bool committed_ = false;
};

// Creates the temporary file (never an existing one, never through a link), gives it 0600 with
// fchmod so the umask does not matter, writes all bytes, flushes and closes it.
Status write_temporary(const filesystem::FileOps& ops, const std::filesystem::path& path,
                       std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(base::os_error(errno));
  // Closes the descriptor on every path and keeps the first error: a failing close is reported
  // only if all went well before. Callers build their error from errno before close can overwrite
  // it.
  auto close_after = [&](Status status) -> Status {
    if (ops.close(fd) != 0 && status) return fail(base::os_error(errno));
    return status;
  };
  if (::fchmod(fd, 0600) != 0) return close_after(fail(base::os_error(errno)));
  // A write may take fewer bytes than offered, so the written front is dropped and the rest
  // offered again: of 10 bytes with 4 taken, 6 remain. An interrupted write is repeated with the
  // same bytes.
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return close_after(fail(base::os_error(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  // The data is flushed before put renames the file; otherwise a crash could leave the final name
  // on incomplete contents.
  while (ops.full_flush(fd) != 0) {
    if (errno == EINTR) continue;
    return close_after(fail(base::os_error(errno)));
  }
  return close_after(ok());
}

}  // namespace

Result<std::shared_ptr<Runtime>> Runtime::create(const std::filesystem::path& user_data_dir,
                                                 RuntimeOptions options) {
  // A relative path would make the cache's place depend on the current directory. The environment
  // word is taken once, below, so a later change of the variable does not move an existing runtime
  // to other paths.
  if (!user_data_dir.is_absolute()) return fail(std::string(kNotAbsolute));
  return std::shared_ptr<Runtime>(new Runtime(user_data_dir, auth::runtime_environment(), options));
}

// A caller's file operations are kept by pointer and not owned, so they must outlive the runtime;
// null selects the system's.
Runtime::Runtime(std::filesystem::path data_root, std::string environment, RuntimeOptions options)
    : environment_(std::move(environment)),
      data_root_(std::move(data_root)),
      ops_(options.file_ops != nullptr ? options.file_ops : &filesystem::system_file_ops()) {}

Result<base::Poisonable<Inner>::Guard> Runtime::lock() {
  return inner_.lock(kStatePoisoned);
}

// With a poisoned lock this does nothing, and the operations that go through lock() then fail with
// the poison text.
void Runtime::begin_document() {
  if (auto lease = lock()) (*lease)->begin();
}

// Unlike revoke, it asks for no capability: it is the application's own way to end the lease.
void Runtime::revoke_document() {
  if (auto lease = lock()) (*lease)->revoke();
}

// Returns a copy, and works even when the lock is poisoned.
Inner Runtime::lease_snapshot() {
  return *inner_.lock_ignoring_poison();
}

Result<DocumentLease> Runtime::document_ready(const DocumentReadyRequest& request) {
  auto uuid = base::Uuid::parse(request.document_token);
  if (!uuid) return fail(std::string(kTokenInvalid));
  // Entries are keyed by the canonical text, so two spellings of one UUID share an entry. Claim
  // looks the token up as sent, so the page must use the token from this answer.
  std::string token = uuid->to_string();
  auto lease = lock();
  if (!lease) return fail(lease.error());
  Inner& inner = **lease;
  if (inner.epoch == 0 || inner.claimed) return fail(std::string(kNotAwaiting));
  // A token already pending passes even when the map is full, because it replaces its own entry.
  // With 8 pending, a ninth token is refused, while a repeated one gets a new ready capability and
  // its earlier one stops working.
  if (!inner.pending.contains(token) && inner.pending.size() >= auth::kMaxPendingHandshakes) {
    return fail(std::string(kTooManyHandshakes));
  }
  auto ready = auth::random_capability();
  if (!ready) return fail(ready.error());
  inner.pending[token] = *ready;
  return DocumentLease{std::move(token), inner.epoch, std::move(*ready)};
}

Result<Capability> Runtime::claim(const DocumentLease& request) {
  auto lease = lock();
  if (!lease) return fail(lease.error());
  Inner& inner = **lease;
  // The entry may be missing; the condition below tests for that before it reads the stored
  // capability, so the order of its terms matters.
  auto pending = inner.pending.find(request.document_token);
  // One text for every refusal, so the page learns nothing about which condition failed.
  if (request.epoch == 0 || request.epoch != inner.epoch || inner.pending.empty() ||
      pending == inner.pending.end() ||
      !auth::tokens_equal(request.ready_capability, pending->second) || inner.claimed) {
    return fail(std::string(kAlreadyClaimed));
  }
  // Drawn before the lease is changed, so if the random source fails the handshake stays pending
  // and can be claimed again.
  auto capability = auth::random_capability();
  if (!capability) return fail(capability.error());
  inner.capability = *capability;
  inner.claimed = true;
  // One claim ends all handshakes of this document, not just the one that won.
  inner.pending.clear();
  return Capability{std::move(*capability), inner.epoch};
}

Status Runtime::bind(const BindRequest& request) {
  // Looks only at the request, so it needs no lock, and a malformed identity is reported before a
  // bad capability.
  if (auto valid = auth::validate_identity("subjectIdentity", request.subject_identity); !valid) {
    return valid;
  }
  auto lease = lock();
  if (!lease) return fail(lease.error());
  Inner& inner = **lease;
  if (auto status = auth::assert_authorized(inner, request.capability, request.epoch, false);
      !status) {
    return status;
  }
  // A document gets one subject. Binding again is refused even with the same identity; only a page
  // load clears the key and allows a new bind.
  if (inner.subject_key) return fail(std::string(kAlreadyBound));
  inner.subject_key = auth::derive_subject_key(request.subject_identity, environment_);
  return ok();
}

Status Runtime::revoke(const Capability& request) {
  auto lease = lock();
  if (!lease) return fail(lease.error());
  Inner& inner = **lease;
  if (auto status = auth::assert_authorized(inner, request.capability, request.epoch, false);
      !status) {
    return status;
  }
  // The capability is gone after this, so repeating the same request fails as invalid.
  inner.revoke();
  return ok();
}

// Checks the request and copies out everything the file work needs. The lock is released on
// return, so the context describes a past moment and must be compared with the lease again before
// a result is handed out or a file changed.
Result<auth::AuthorizedContext> Runtime::authorized_context(const CacheRequest& request) {
  if (auto valid = auth::validate_identity("appResourceId", request.app_resource_id, "ar_");
      !valid) {
    return fail(valid.error());
  }
  auto lease = lock();
  if (!lease) return fail(lease.error());
  const Inner& inner = **lease;
  if (auto status = auth::assert_authorized(inner, request.capability, request.epoch, true);
      !status) {
    return fail(status.error());
  }
  auth::AuthorizedContext context;
  context.app_resource_id = request.app_resource_id;
  context.capability = request.capability;
  context.environment = environment_;
  context.envelope_path =
      auth::cache_path(data_root_, environment_, *inner.subject_key, request.app_resource_id);
  // The dereference rests on the check above having required a bound subject.
  context.subject_key = *inner.subject_key;
  context.epoch = request.epoch;
  return context;
}

Result<std::optional<Json>> Runtime::get(CacheRequest request) {
  auto context = authorized_context(request);
  if (!context) return fail(context.error());
  // Runs without the lock. A read error returns at once, before the second lease check.
  auto envelope = storage::read_envelope(context->envelope_path, *context);
  if (!envelope) return fail(envelope.error());
  std::optional<Json> payload;
  // A missing envelope leaves the payload empty, but the lease is still checked before that is
  // answered.
  if (*envelope) payload = std::move((**envelope)["payload"]);
  auto lease = lock();
  if (!lease) return fail(lease.error());
  // Keeps a payload read for one subject from being handed over after a page load or revoke during
  // the read.
  if (auto status = auth::assert_context_authorized(**lease, *context); !status) {
    return fail(status.error());
  }
  return payload;
}

Result<Json> Runtime::put(CacheRequest request, Json payload) {
  return put_with_before_commit(std::move(request), std::move(payload),
                                [](Inner& lease, const auth::AuthorizedContext& context) {
                                  return auth::assert_context_authorized(lease, context);
                                });
}

// The hook runs under the second lock, after the temporary file has been verified and right before
// the rename. It takes the place of the lease check, so a hook that does not compare the context
// itself would commit for a lease that has ended.
Result<Json> Runtime::put_with_before_commit(CacheRequest request, Json payload,
                                             const BeforeCommit& before_commit) {
  auto context = authorized_context(request);
  if (!context) return fail(context.error());
  // Refuses a bad payload before any folder or file is created.
  if (auto valid = validation::validate_aggregate_payload(payload, context->app_resource_id);
      !valid) {
    return fail(valid.error());
  }
  Json envelope = Json::object();
  envelope["appResourceId"] = context->app_resource_id;
  envelope["cachedAt"] =
      base::time::format_rfc3339(base::time::now(), base::time::Fraction::millis);
  envelope["cacheSchemaVersion"] = 1;
  envelope["environment"] = context->environment;
  // The envelope owns the payload from here on; the parameter must not be used again.
  envelope["payload"] = std::move(payload);
  envelope["resourceSchemaVersion"] = 2;
  envelope["subjectKey"] = context->subject_key;
  // The payload inside has just passed its own check; the rest of the envelope check remains.
  if (auto valid = validation::validate_envelope_identity(envelope, *context); !valid) {
    return fail(valid.error());
  }

  const std::filesystem::path& destination = context->envelope_path;
  if (!destination.has_parent_path()) return fail(std::string(kNoParent));
  const std::filesystem::path folder = destination.parent_path();
  std::error_code error;
  // An existing folder is not an error here, so repeated puts pass.
  std::filesystem::create_directories(folder, error);
  if (error) return fail(base::os_error(error.value()));
  // Owner only, also over a folder that existed with wider permissions; ancestors keep theirs.
  if (::chmod(folder.c_str(), 0700) != 0) return fail(base::os_error(errno));

  auto uuid = base::Uuid::generate();
  if (!uuid) return fail(uuid.error());
  std::filesystem::path temporary = destination;
  // Turns envelope.json into envelope.<uuid>.tmp in the same folder, which keeps the rename within
  // one file system and gives concurrent puts separate files.
  temporary.replace_extension(uuid->to_string() + ".tmp");

  std::size_t nesting = 0;
  // Serialising comes before the cleanup object and the file, so an envelope over the size limit
  // leaves nothing behind. The nesting depth it reports is needed for the read-back below.
  auto bytes = validation::serialize_cache_json(envelope, validation::kMaxEnvelopeBytes, &nesting);
  if (!bytes) return fail(bytes.error());
  // Set up before the write, so a file left half written by an error is removed too.
  TemporaryCleanup cleanup(temporary);
  if (auto written = write_temporary(*ops_, temporary, *bytes); !written) {
    return fail(written.error());
  }

  // Read the file back as the reader of get would. When it holds exactly the bytes written, the
  // reader would parse them into the envelope just checked (the writer's form reads back to the
  // same value, within the parser's nesting limit), so that envelope is the read-back one; any
  // other content is parsed and checked in full.
  auto read_back = storage::read_envelope_bytes(temporary);
  if (!read_back) return fail(read_back.error());
  std::optional<Json> stored;
  // Equal bytes alone do not suffice: an envelope nested deeper than the parser allows could be
  // written but never read by get, so it goes to the full parse instead.
  if (*read_back && **read_back == *bytes && nesting <= base::json::kMaxNesting) {
    stored = std::move(envelope);
  } else if (*read_back) {
    stored = storage::parse_envelope(**read_back, *context);
  }
  // The serialised text has served its purpose, so it is let go before waiting for the lock.
  bytes->clear();
  bytes->shrink_to_fit();
  // Reached when the file could not be found again or its content did not pass as an envelope for
  // this context.
  if (!stored) return fail(std::string(kReadbackFailed));

  // The lock stays held from the re-check through the rename and the flushes, so no page load
  // can fall between them.
  auto lease = lock();
  if (!lease) return fail(lease.error());
  if (auto status = before_commit(**lease, *context); !status) return fail(status.error());
  auto replaced = filesystem::replace_file_with(*ops_, temporary, destination);
  // On failure the cleanup is still armed and removes the temporary file if it is there.
  if (!replaced) return fail(replaced.error());
  cleanup.committed();
  // Taken from the verified envelope, since the argument was moved away earlier.
  return std::move((*stored)["payload"]);
}

Result<bool> Runtime::delete_envelope(CacheRequest request) {
  auto context = authorized_context(request);
  if (!context) return fail(context.error());
  auto lease = lock();
  if (!lease) return fail(lease.error());
  // The first lock was released with the context, so the lease may have changed since. This lock
  // is held through the unlink, so no page load can come between check and removal.
  if (auto status = auth::assert_context_authorized(**lease, *context); !status) {
    return fail(status.error());
  }
  if (::unlink(context->envelope_path.c_str()) == 0) return true;
  // Nothing to delete is a normal answer, so a repeated delete gives true and then false.
  if (errno == ENOENT) return false;
  return fail(base::os_error(errno));
}

}  // namespace vessa::zerka_resources_cache
