#pragma once

// The document lease of the main window's page and the rules that turn the page's subject
// identity and appResourceId into a subject key and an envelope path. Everything here is pure
// apart from reading `CURRENT_ENV` and the random source; nothing touches the file system.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vessa::zerka_resources_cache {

// The per-document state, changed only under the runtime's lock.
struct Inner {
  // Handed out by the successful claim of the current document.
  std::optional<std::string> capability;
  // Document token (canonical text) to ready capability; at most kMaxPendingHandshakes entries.
  std::map<std::string, std::string> pending;
  // The derived key of the bound subject, never the identity itself.
  std::optional<std::string> subject_key;
  // 0 until the first page load; a begun document never has epoch 0.
  std::uint64_t epoch = 0;
  // Set by the claim; only the next page load clears it, so a revoked document stays claimed.
  bool claimed = false;

  // A page load of the main window starts: new epoch (wrapping past the largest value to 1),
  // nothing claimed, pending or bound.
  void begin();
  // The page gives its capability back, or the main window goes away: the epoch and the claimed
  // flag stay, so nothing succeeds again until the next page load.
  void revoke();
};

namespace authorization {

// Keys and paths of every stored envelope depend on this text: changing it orphans the cache.
inline constexpr std::string_view kDomainLabel = "kestro-vessa:grouped-cache:subject-key:version1";
inline constexpr std::size_t kMaxPendingHandshakes = 8;
inline constexpr std::size_t kMaxIdentityBytes = 4096;

inline constexpr std::string_view kCapabilityInvalid =
    "Zerka Resources cache capability is invalid or revoked";
inline constexpr std::string_view kNoBoundSubject = "Zerka Resources cache has no bound subject";
inline constexpr std::string_view kSubjectChanged =
    "Zerka Resources cache subject changed before commit";

// One authorised cache request, owned by the operation that asked for it.
struct AuthorizedContext {
  std::string app_resource_id;
  std::string capability;
  std::string environment;
  std::filesystem::path envelope_path;
  std::string subject_key;
  std::uint64_t epoch = 0;
};

// "production", "staging" or "development" from `CURRENT_ENV`: trimmed, ASCII letters lowered;
// "prod"/"production" and "stage"/"staging" are recognised, anything else (unset, not UTF-8,
// empty) is development.
std::string runtime_environment();
// The word for a given `CURRENT_ENV` value (nullopt: unset).
std::string environment_word(const std::optional<std::string>& value);

// 1 to 4096 bytes, no surrounding white space, no C0/DEL/C1 control, the prefix when given.
// Every failure reads "{name} is invalid".
Status validate_identity(std::string_view name, std::string_view value,
                         std::optional<std::string_view> prefix = std::nullopt);

// Base64url (unpadded) of SHA-256(label, 0, environment, 0, identity): 43 characters.
std::string derive_subject_key(std::string_view identity, std::string_view environment);

// "sha256-" and the lower-case hex SHA-256 of (name, 0, value): 71 characters.
std::string hashed_path_segment(std::string_view name, std::string_view value);

// <root>/zerka-resource-cache-v3/schema-3/<env>/subjects/<subject>/grouped-resources/schema-2/
// app-resources/<generation>/envelope.json; nothing is looked up on disk.
std::filesystem::path cache_path(const std::filesystem::path& data_root,
                                 std::string_view environment, std::string_view subject_key,
                                 std::string_view app_resource_id);

// 32 bytes from the system's random source, base64url without padding (43 characters). Fails
// only when the random source does, with its system error text.
Result<std::string> random_capability();

// Equal length and equal bytes, compared over the whole length without an early exit.
bool tokens_equal(std::string_view presented, std::string_view held);

// The lease holds this capability and epoch (and a bound subject when asked). Runs under the
// runtime's lock.
Status assert_authorized(const Inner& lease, std::string_view capability, std::uint64_t epoch,
                         bool require_subject);

// The lease still matches a context made earlier, including its subject. Runs under the
// runtime's lock.
Status assert_context_authorized(const Inner& lease, const AuthorizedContext& context);

}  // namespace authorization
}  // namespace vessa::zerka_resources_cache
