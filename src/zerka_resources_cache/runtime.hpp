#pragma once

// The item resources cache of the main window's page: one runtime per process, holding the
// document lease behind one lock, and the get, put and delete of the envelope of one subject and
// App Resources generation.
//
// Lease texts (the lease is unchanged by every failure):
//   "Zerka Resources cache user-data directory must be absolute"        create
//   "Zerka Resources cache document token is invalid"                   document_ready
//   "Zerka Resources cache state is poisoned"                           every operation
//   "Zerka Resources cache document is not awaiting a handshake"        document_ready
//   "Zerka Resources cache has too many pending document handshakes"    document_ready, 9th token
//   "Zerka Resources cache capability was already claimed this document" every refused claim
//   "subjectIdentity is invalid" / "appResourceId is invalid"           bind / cache requests
//   "Zerka Resources cache subject was already bound"                   second bind
//   "Zerka Resources cache capability is invalid or revoked"            bind, revoke, requests
//   "Zerka Resources cache has no bound subject"                        request before bind
//   "Zerka Resources cache subject changed before commit"               re-check before effect
// Put texts: the payload check's, "Zerka Resources cache path has no parent", "Zerka Resources
// cache payload exceeds 33554432 bytes", "Zerka Resources cache readback validation failed", the
// texts of `filesystem::replace_file`, and the system's error text of a failed file operation.
//
// Disk state after put: any failure before the commit leaves the old envelope and no temporary
// file; a failure while flushing the folder after the rename reports the error with the new
// envelope already in place. Get never writes; delete removes only the envelope file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/sync.hpp"
#include "filesystem/file_ops.hpp"
#include "zerka_resources_cache/authorization.hpp"
#include "zerka_resources_cache/records.hpp"

namespace vessa::zerka_resources_cache {

inline constexpr std::string_view kStatePoisoned = "Zerka Resources cache state is poisoned";

struct RuntimeOptions {
  // The system calls of the temporary file's flush and close and of the commit; tests make one
  // of them fail. The real ones when null.
  const filesystem::FileOps* file_ops = nullptr;
};

class Runtime {
 public:
  // The before-commit step of a put: runs under the runtime's lock with the lease and the
  // request's context; a failure stops the put before its rename.
  using BeforeCommit =
      std::function<Status(Inner& lease, const authorization::AuthorizedContext& context)>;

  // From the (absolute) user-data directory; reads `CURRENT_ENV` once.
  static Result<std::shared_ptr<Runtime>> create(const std::filesystem::path& user_data_dir,
                                                 RuntimeOptions options = {});

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A page load of the main window starts / the main window is destroyed. Inert when poisoned.
  void begin_document();
  void revoke_document();

  // The handshake of one page load.
  Result<DocumentLease> document_ready(const DocumentReadyRequest& request);
  Result<Capability> claim(const DocumentLease& request);
  Status bind(const BindRequest& request);
  Status revoke(const Capability& request);

  Result<authorization::AuthorizedContext> authorized_context(const CacheRequest& request);

  // Blocking file work; run on the blocking pool.
  Result<std::optional<nlohmann::json>> get(CacheRequest request);
  Result<nlohmann::json> put(CacheRequest request, nlohmann::json payload);
  Result<nlohmann::json> put_with_before_commit(CacheRequest request, nlohmann::json payload,
                                                const BeforeCommit& before_commit);
  // Removes the envelope: true when one was removed, false when none existed.
  Result<bool> delete_envelope(CacheRequest request);

  const std::string& environment() const { return environment_; }
  const std::filesystem::path& data_root() const { return data_root_; }

  // A copy of the lease as it stands, poisoned or not; for tests and diagnostics.
  Inner lease_snapshot();

 private:
  Runtime(std::filesystem::path data_root, std::string environment, RuntimeOptions options);

  Result<base::Poisonable<Inner>::Guard> lock();

  std::string environment_;
  base::Poisonable<Inner> inner_;
  std::filesystem::path data_root_;
  const filesystem::FileOps* ops_;
};

}  // namespace vessa::zerka_resources_cache
