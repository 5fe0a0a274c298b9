/*
 * Connects the bearer refresh of `app_resource_auth` to the page's store and this computer's
 * identity through two adapters. Neither adapter holds data: their calls go straight to the
 * preload functions. The returned function runs one refresh per call and hands the lease over to
 * its caller.
 */
#include "app/resource_bearer.hpp"

#include <optional>
#include <string_view>

#include "app_resource_auth/app_resource_auth.hpp"
#include "preload/identity/identity.hpp"
#include "preload/storage.hpp"

namespace vessa::app {
namespace {

namespace auth = app_resource_auth;

class PageStore final : public auth::AuthStore {
 public:
  Status ensure_storage_namespace_imported(std::string_view storage) override {
    return preload::storage::ensure_storage_namespace_imported(std::string(storage));
  }
  Result<auth::Json> storage_value(std::string_view storage, std::string_view item) override {
    return preload::storage::storage_value(storage, item);
  }
  // Comparing and writing stay one call into the store. Split here into a read and a write, they
  // would let another writer's token arrive in between and be overwritten.
  Result<bool> compare_and_set_common_auth_token(const auth::Json& expected_key,
                                                 const auth::Json& expected_token,
                                                 const auth::Json& new_token) override {
    return preload::storage::compare_and_set_common_auth_token(expected_key, expected_token,
                                                               new_token);
  }
};

class PreloadComputerIdentity final : public auth::ComputerIdentity {
 public:
  std::optional<std::string> encrypted_computer_id_for_api(std::string_view api_base_url,
                                                           bool require_https) override {
    auto id = preload::identity::encrypted_computer_id_for_api(api_base_url, require_https);
    // A failed lookup becomes "no identity", and any reason it carried ends here.
    if (!id) return std::nullopt;
    return std::move(*id);
  }
};

}  // namespace

RefreshBearer resource_bearer_refresh() {
  // The lease re-reads the store it came from, so the store outlives every lease handed out.
  auto store = std::make_shared<PageStore>();
  // Capturing the pointer by value keeps one store alive for this function and its copies. The
  // refresh below gets only a reference to it.
  return [store](const std::string& api_url,
                 bool https_required) -> std::unique_ptr<resources::activation::BearerLease> {
    PreloadComputerIdentity identity;
    auto lease =
        auth::refresh_restored_app_resource_bearer(api_url, https_required, *store, identity);
    // Any failed refresh becomes null, so the caller cannot tell one cause from another.
    if (!lease) return nullptr;
    return std::make_unique<auth::AppResourceAuthLease>(std::move(*lease));
  };
}

}  // namespace vessa::app
