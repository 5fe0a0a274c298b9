// The App Resources bearer as the start-up hands it to the synchronisation: read from the page's
// own store.
#include "app/resource_bearer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_resource_auth/app_resource_auth.hpp"
#include "base/env.hpp"
#include "crypto/crypto.hpp"
#include "preload/storage.hpp"
#include "support/temp_dir.hpp"

namespace vessa::app {
namespace {

using nlohmann::json;

std::string jwt(const json& payload) {
  return crypto::base64url_encode(json{{"alg", "EdDSA"}}.dump()) + "." +
         crypto::base64url_encode(payload.dump()) + "." + crypto::base64url_encode("sig");
}

// The Core API cannot be asked here (its URL does not parse), so the stored token is what the
// refresh keeps: only when the page's store holds the key and a usable token for it.
TEST(ResourceBearer, TheStoredTokenOfThePagesStoreIsTheBearer) {
  test::TempDir dir;
  base::env::ScopedOverride env("KESTRO_USER_DATA_DIR", dir.path().string());
  auto refresh = resource_bearer_refresh();
  EXPECT_EQ(refresh("not a url", true), nullptr);  // nothing stored yet

  const std::string token = jwt({{"key", "k1"},
                                 {"computerId", "c1"},
                                 {"exp", app_resource_auth::now_millis() / 1000 + 3600}});
  ASSERT_TRUE(preload::storage::storage_command("setStorage",
                                                {"common", "auth.key", json{{"id", "k1"}}.dump()}));
  ASSERT_TRUE(preload::storage::storage_command(
      "setStorage", {"common", "auth.token", json{{"accessToken", token}}.dump()}));
  auto lease = refresh("not a url", true);
  ASSERT_NE(lease, nullptr);
  EXPECT_EQ(lease->bearer(), token);
  EXPECT_TRUE(lease->is_current());

  // A token the page replaced is no longer the lease's.
  ASSERT_TRUE(preload::storage::storage_command(
      "setStorage", {"common", "auth.token", json{{"accessToken", "other"}}.dump()}));
  EXPECT_FALSE(lease->is_current());
}

}  // namespace
}  // namespace vessa::app
