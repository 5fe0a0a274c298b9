/*
 * Writes the target version into the restart arguments on install and reads it back at the next
 * launch. restart_args_for_update produces the argument that from_args parses, and both apply the
 * same length limit. deferred_update_message needs restarted_version as well, which from_args
 * leaves empty and which must be set before the message is asked for.
 */
#include "updater/relaunch.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace vessa::updater {

// With "--kestro-velopack-target-version=1.2.3" as the one match, the target is Expected 1.2.3;
// given twice, even with equal values, it is Invalid. The views point into args, which outlives
// them here.
RelaunchEvidence RelaunchEvidence::from_args(const std::vector<std::string>& args) {
  std::vector<std::string_view> values;
  for (const auto& arg : args) {
    // An argument that is not UTF-8 is skipped altogether, so it does not count as a repeat.
    if (!base::utf8::is_valid(arg)) continue;
    if (arg.size() >= kTargetVersionArg.size() &&
        std::string_view(arg).substr(0, kTargetVersionArg.size()) == kTargetVersionArg)
      values.push_back(std::string_view(arg).substr(kTargetVersionArg.size()));
  }
  RelaunchEvidence evidence;
  if (values.empty()) {
    evidence.target.value = RelaunchTarget::Missing{};
    return evidence;
  }
  // Invalid is the starting answer, replaced only if the single value passes both the length limit
  // and the parser.
  evidence.target.value = RelaunchTarget::Invalid{};
  if (values.size() == 1 && values[0].size() <= kMaxEvidenceVersionBytes) {
    if (auto version = semver::Version::parse(values[0]); version)
      evidence.target.value = RelaunchTarget::Expected{std::move(*version)};
  }
  return evidence;
}

std::optional<std::string> RelaunchEvidence::deferred_update_message(
    std::string_view found_version) const {
  if (!restarted_version) return std::nullopt;
  std::string restarted = restarted_version->to_string();
  if (std::holds_alternative<RelaunchTarget::Missing>(target.value))
    return fmt::format(
        "Velopack restarted installed version {} without target evidence; automatic update to {} "
        "is deferred until the next app launch",
        restarted, found_version);
  if (const auto* expected = std::get_if<RelaunchTarget::Expected>(&target.value)) {
    std::string wanted = expected->version.to_string();
    if (expected->version == *restarted_version)
      return fmt::format(
          "Velopack restarted expected target {}, but update {} is already available; the "
          "additional automatic update is deferred until the next app launch",
          wanted, found_version);
    return fmt::format(
        "Velopack restarted installed version {} instead of expected target {}; automatic update "
        "to {} is deferred until the next app launch",
        restarted, wanted, found_version);
  }
  return fmt::format(
      "Velopack restarted installed version {} with invalid target evidence; automatic update to "
      "{} is deferred until the next app launch",
      restarted, found_version);
}

namespace relaunch {

Result<std::vector<std::string>> restart_args_for_update(
    const update_framework::UpdateDescription& update, bool rollback) {
  const std::string& text = update.target_full_release.version;
  if (text.size() > kMaxEvidenceVersionBytes)
    return fail("Velopack target version is too long for restart evidence");
  auto version = semver::Version::parse(text);
  if (!version) return fail(fmt::format("Velopack target version is invalid: {}", version.error()));
  // The parsed version is written back rather than the raw text, so the next launch reads a form
  // that the parser produced.
  std::vector<std::string> args{std::string(kTargetVersionArg) + version->to_string()};
  if (rollback) args.emplace_back(kMigrationRollbackArg);
  return args;
}

}  // namespace relaunch
}  // namespace vessa::updater
