#pragma once

// Host setup's per-host resources: `prepare` brings the Core media resources up to date and, when
// the host application is installed, downloads the host's archives (the Premiere Pro manager
// extension for "ppro"; the After Effects plug-in and main extension for "aeft") and lists them
// for the life of the process; `install` prepares again, then installs what is listed (Premiere
// through the staged CEP install, After Effects by handing the list to its plug-in staging);
// `ensure_access` readies the After Effects MediaCore folders; `configuration_status` tells
// whether the active App Resources document names everything a host needs, downloading nothing.
//
// One preparation runs at a time and a second caller is refused at once ("Adobe Host Setup
// resource preparation is already running"), also through `install`. That exclusion guards no
// data: a preparation that threw leaves it free for the next caller. The prepared lists are
// memory only, so the first preparation of a process downloads again.
//
// Texts: "Native resource preparation requires ppro or aeft", "Adobe Host Setup resource
// preparation is already running", "Adobe Host Setup resource cache is unavailable", "Adobe Host
// Setup resources were not prepared", "Adobe Host Setup resource cache failed its integrity
// check", "Premiere Pro CEP extension root is unavailable", "CEP extension activation failed
// ({})" (ActivationFailed, ExtensionLocked, InvalidCandidate), "After Effects plug-in staging is
// unavailable" (no staging was wired in), and the texts of the services called, unchanged. A
// Premiere commit that answers an error is rolled back (the install dropped, the folder as before
// it) and answers "{}; the Premiere Pro extension install was rolled back" with the commit's text,
// or "{}; rolling back the Premiere Pro extension install failed: {}" with the rollback's too.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "host_setup_resources/downloads.hpp"

namespace vessa::host_setup_resources {

Status prepare(std::string_view host);
Status install(std::string_view host);
Status ensure_access(std::string_view host);
Status configuration_status(std::string_view host);

// The host's prepared list, if any (a copy).
Result<std::optional<std::vector<PreparedResource>>> prepared_resources(std::string_view host);

// How the Premiere install fills its candidate from the verified archive; none (the default)
// extracts it. Tests put their own in place.
using PremiereCandidateFill = std::function<Status(const std::filesystem::path& archive,
                                                   const std::filesystem::path& staging)>;
void set_premiere_candidate_fill(PremiereCandidateFill fill);

// The After Effects plug-in staging that `install` hands the prepared list to; the plug-in
// transaction provides it at start-up. Its result is answered unchanged.
using AeftStaging = std::function<Status(const std::vector<PreparedResource>&)>;
void set_aeft_staging(AeftStaging staging);

}  // namespace vessa::host_setup_resources
