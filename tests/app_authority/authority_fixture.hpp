#pragma once

#include <optional>
#include <string>

#include "base/env.hpp"
#include "build_config/build_config.hpp"

namespace vessa::test {

// A packaged production build on app.kestro.example, in a debug build of the shell; each test
// changes what it needs.
inline build_config::BuildSettings test_build() {
  return build_config::BuildSettings{
      .front_url = "https://app.kestro.example/io.kestro/",
      .current_env = "production",
      .canonical_staging_front_url = "https://staging.kestro.example/io.kestro/",
      .debug_build = true,
  };
}

// Clears every variable the authority reads, restoring them afterwards.
class AuthorityEnv {
 public:
  AuthorityEnv() {
    for (auto name :
         {"FRONT_URL", "ONBOARDING_URL", "VESSA_PACKAGED", "KESTRO_VESSA_EXPLICIT_FRONT_URL",
          "KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT"}) {
      scope_.set(name, std::nullopt);
    }
  }
  AuthorityEnv& set(const char* name, std::optional<std::string> value) {
    scope_.set(name, std::move(value));
    return *this;
  }
  AuthorityEnv& packaged(bool on) {
    return set("VESSA_PACKAGED", on ? std::optional<std::string>("true") : std::nullopt);
  }
  AuthorityEnv& front(std::optional<std::string> value) {
    return set("FRONT_URL", std::move(value));
  }
  AuthorityEnv& explicit_front(bool on) {
    return set("KESTRO_VESSA_EXPLICIT_FRONT_URL",
               on ? std::optional<std::string>("1") : std::nullopt);
  }

 private:
  base::env::ScopedOverride scope_;
};

}  // namespace vessa::test
