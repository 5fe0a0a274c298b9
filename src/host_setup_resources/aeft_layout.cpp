/*
 * Picks the After Effects artifact names from a platform word and a flavour, and reads that
 * flavour from the environment.
 */
#include "host_setup_resources/aeft_layout.hpp"

#include "base/env.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace vessa::host_setup_resources::aeft_layout {

Result<AeftArtifactLayout> aeft_artifact_layout(std::string_view platform, bool production) {
  if (platform == "darwin") {
    if (production)
      return AeftArtifactLayout{"KestroAeftManager.plugin", "io.kestro.aeft.production.main.dylib"};
    return AeftArtifactLayout{"KestroAeftManagerStaging.plugin",
                              "io.kestro.aeft.staging.main.dylib"};
  }
  if (platform == "win32") {
    if (production)
      return AeftArtifactLayout{"KestroAeftManager.aex", "io.kestro.aeft.production.main.dll"};
    return AeftArtifactLayout{"KestroAeftManagerStaging.aex", "io.kestro.aeft.staging.main.dll"};
  }
  // The match is exact, so "Darwin" ends here too.
  return fail("After Effects artifacts are unavailable for this platform");
}

bool production_environment() {
  auto value = base::env::get("CURRENT_ENV");
  // A value that is not valid UTF-8 counts as not production, like an unset one.
  if (!value || !base::utf8::is_valid(*value)) return false;
  // " Production " gives true; "prod" gives false.
  return base::ascii_iequals(base::strings::trim(*value), "production");
}

}  // namespace vessa::host_setup_resources::aeft_layout
