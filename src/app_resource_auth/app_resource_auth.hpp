#pragma once
// The authorisation bearer for the assigned-key App Resources document: the user's stored key
// and token, the JWT usability rules, the refresh at the Core API and a lease that re-reads the
// store. It never reports an error: every failure ends in no bearer or the stored token as it
// was. Nothing here is logged.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "resources/activation.hpp"

namespace vessa::app_resource_auth {

using Json = nlohmann::json;

// What the bearer needs of the page's key-value store (the preload bridge owns it).
class AuthStore {
 public:
  virtual ~AuthStore() = default;
  virtual Status ensure_storage_namespace_imported(std::string_view storage) = 0;
  // The stored value (null when absent), or "storage lock poisoned".
  virtual Result<Json> storage_value(std::string_view storage, std::string_view item) = 0;
  // Replaces "common::auth.token" only when both items still equal the expected values.
  virtual Result<bool> compare_and_set_common_auth_token(const Json& expected_key,
                                                         const Json& expected_token,
                                                         const Json& new_token) = 0;
};

// What the bearer needs of the computer identity (the preload bridge owns it): a fresh
// encryption of the computer's identity for the Core API, or none on any failure.
class ComputerIdentity {
 public:
  virtual ~ComputerIdentity() = default;
  virtual std::optional<std::string> encrypted_computer_id_for_api(std::string_view api_base_url,
                                                                   bool require_https) = 0;
};

struct RestoredAuthContext {
  std::string key_id;
  std::optional<std::string> access_token;
  std::optional<Json> token_record;
};

// An object unchanged, a string parsed as the JSON text of an object; otherwise none.
std::optional<Json> parse_stored_record(const Json& value);
// A string member that is non-empty and has no surrounding white space.
std::optional<std::string> exact_non_blank_string(const Json& object, std::string_view key);
// One URL-safe unpadded Base64 segment holding the UTF-8 text of a JSON object.
std::optional<Json> decode_jwt_segment(std::string_view segment);
bool usable_bearer(std::string_view token, std::string_view key_id,
                   std::optional<std::string_view> computer_id, std::int64_t now_ms);
std::optional<RestoredAuthContext> restored_auth_context(const Json& key, const Json& token);
// Milliseconds since the Unix epoch (0 before it, saturated above).
std::int64_t now_millis();

class AppResourceAuthLease : public resources::activation::BearerLease {
 public:
  AppResourceAuthLease(std::string bearer, AuthStore& store);
  const std::string& bearer() const override { return bearer_; }
  // The stored token is still this bearer and still usable.
  bool is_current() const override;

 private:
  std::string bearer_;
  AuthStore* store_;
};

std::optional<AppResourceAuthLease> refresh_restored_app_resource_bearer(
    std::string_view api_base_url, bool https_required, AuthStore& store,
    ComputerIdentity& identity);

}  // namespace vessa::app_resource_auth
