#pragma once

// The names of the two leaves the After Effects plug-in install places, by platform word and
// flavour, and whether this build talks to the production flavour of the host extensions.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vessa::host_setup_resources::aeft_layout {

struct AeftArtifactLayout {
  std::string plugin_bundle;  // "KestroAeftManager.plugin", "KestroAeftManagerStaging.aex", …
  std::string main_library;   // "io.kestro.aeft.production.main.dylib", …
};

// "darwin" or "win32" (compared exactly), the flavour picking production or staging names; any
// other word is "After Effects artifacts are unavailable for this platform".
Result<AeftArtifactLayout> aeft_artifact_layout(std::string_view platform, bool production);

// CURRENT_ENV trimmed equals "production" in any ASCII case; unset or anything else is false.
bool production_environment();

}  // namespace vessa::host_setup_resources::aeft_layout
