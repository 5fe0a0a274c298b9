#pragma once

// The build the ring's tests run as: packaged, its front at `kPackagedFront`, no developer
// override of the front.

#include <optional>

#include "base/env.hpp"

namespace vessa::choice_ring::test {

inline constexpr const char* kPackagedFront = "https://app.kestro.example/io.kestro/";

inline void use_packaged_front(base::env::ScopedOverride& env) {
  env.set("VESSA_PACKAGED", "true")
      .set("FRONT_URL", kPackagedFront)
      .set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", std::nullopt)
      .set("KESTRO_VESSA_EXPLICIT_FRONT_URL", std::nullopt);
}

}  // namespace vessa::choice_ring::test
