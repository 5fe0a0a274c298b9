#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "semver/semver.hpp"
#include "update_framework/types.hpp"

// The relaunch evidence: the restart arguments an install hands the update framework name the
// version the restart should bring; the next launch compares that with the version the
// framework's restart hook reports and, when a check then finds yet another update, defers it to
// the next ordinary launch so no loop of restarts can arise.
namespace vessa::updater {

inline constexpr std::string_view kTargetVersionArg = "--kestro-velopack-target-version=";
inline constexpr std::string_view kMigrationRollbackArg = "--kestro-vessa-migration-rollback";
inline constexpr std::size_t kMaxEvidenceVersionBytes = 128;

struct RelaunchTarget {
  struct Missing {};
  struct Expected {
    semver::Version version;
  };
  struct Invalid {};
  std::variant<Missing, Expected, Invalid> value;
};

struct RelaunchEvidence {
  RelaunchTarget target;
  std::optional<semver::Version> restarted_version;

  // Never fails: no evidence argument is Missing; a repeated, too long or unparsable one Invalid.
  static RelaunchEvidence from_args(const std::vector<std::string>& args);

  // None when this launch was not a restart by the update framework; else the message that
  // explains why the found update `found_version` waits for the next launch.
  [[nodiscard]] std::optional<std::string> deferred_update_message(
      std::string_view found_version) const;
};

namespace relaunch {

// The evidence argument for the target's Version, then the rollback argument when asked for.
// Texts: "Velopack target version is too long for restart evidence", "Velopack target version is
// invalid: {}".
Result<std::vector<std::string>> restart_args_for_update(
    const update_framework::UpdateDescription& update, bool rollback);

}  // namespace relaunch
}  // namespace vessa::updater
