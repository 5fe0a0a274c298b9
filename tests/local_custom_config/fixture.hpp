/*
 * Builds the inputs that the configuration tests share: settings of a staging build, a minimal
 * document and single override entries. A test takes a document, fills in or replaces members and
 * hands it to the code it exercises. Each call returns a fresh value, so what one test changes
 * does not reach another.
 */
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "build_config/build_config.hpp"

namespace vessa::local_custom_config::test {

inline constexpr const char* kCanonicalFront = "https://staging.kestro.example/io.kestro/";
inline constexpr const char* kCanonicalOrigin = "https://staging.kestro.example";

inline build_config::BuildSettings staging_build() {
  build_config::BuildSettings build;
  build.front_url = "https://app.kestro.example/io.kestro/";
  build.current_env = "staging";
  build.canonical_staging_front_url = kCanonicalFront;
  return build;
}

// A valid schema-2 document for staging with no overrides.
inline nlohmann::json document(int schema = 2) {
  return {{"base", "effective-remote"},           {"configId", "dev-1"},
          {"createdAt", "2026-12-01T10:00:00Z"},  {"environment", "staging"},
          {"overrides", nlohmann::json::array()}, {"schemaVersion", schema},
          {"updatedAt", "2026-12-01T10:00:00Z"}};
}

// Leaves out the optional `note`, so an entry made here is also the case of an absent note.
inline nlohmann::json override_entry(const std::string& target, const std::string& url,
                                     bool enabled = true) {
  return {{"enabled", enabled}, {"target", target}, {"url", url}};
}

}  // namespace vessa::local_custom_config::test
