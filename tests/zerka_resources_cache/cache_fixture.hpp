#pragma once

// Small builders shared by the cache tests: a valid payload, a runtime with a bound document,
// and a look at what a folder holds.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zerka_resources_cache/payloads.hpp"
#include "zerka_resources_cache/runtime.hpp"

namespace vessa::zerka_resources_cache::test {

// Starts a page load and walks the page's handshake up to a bound subject; returns the request
// the page would send with get, put and delete.
inline CacheRequest bind_document(Runtime& runtime, const std::string& identity = kIdentity,
                                  const std::string& app_resource_id = kAppResourceId) {
  runtime.begin_document();
  auto lease = runtime.document_ready({kToken});
  EXPECT_TRUE(lease) << lease.error();
  auto capability = runtime.claim(*lease);
  EXPECT_TRUE(capability) << capability.error();
  auto bound = runtime.bind({capability->capability, capability->epoch, identity});
  EXPECT_TRUE(bound) << bound.error();
  return {capability->capability, capability->epoch, app_resource_id};
}

inline std::shared_ptr<Runtime> make_runtime(const std::filesystem::path& root,
                                             RuntimeOptions options = {}) {
  auto runtime = Runtime::create(root, options);
  EXPECT_TRUE(runtime) << runtime.error();
  return runtime ? *runtime : nullptr;
}

// Every entry below `root` (links not followed), relative to it.
inline std::vector<std::string> tree(const std::filesystem::path& root) {
  std::vector<std::string> entries;
  if (!std::filesystem::exists(root)) return entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    entries.push_back(std::filesystem::relative(entry.path(), root).string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The names in the envelope's folder other than envelope.json (temporary files left behind).
inline std::vector<std::string> leftovers(const std::filesystem::path& envelope_path) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(envelope_path.parent_path(), error)) {
    if (entry.path().filename() != "envelope.json") names.push_back(entry.path().filename());
  }
  return names;
}

}  // namespace vessa::zerka_resources_cache::test
