#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "process/process.hpp"

namespace vessa::macos_install::signing {

// Whether an app bundle may be trusted: its code signature is valid (codesign's deep, strict
// verification) and names the expected bundle identifier, team and signing authority.

// The build's signing identity (compiled settings; tests pass their own).
struct ExpectedIdentity {
  std::string team_identifier;    // the 10-character Apple team identifier
  std::string signing_authority;  // "Developer ID Application: <organisation> (<team>)"
};
const ExpectedIdentity& compiled_identity();

// A directory, not a symbolic link. Errors: "cannot inspect {} {}: {}" (label, path, system
// text), "{} must be a regular directory: {}" (label, path).
Status require_regular_bundle(const std::filesystem::path& path, std::string_view label);

// The display run's standard output, a line feed and its standard error, each read as UTF-8
// with replacement, after a passing verification run. Errors: "cannot execute codesign
// verification: {}", "cannot inspect macOS app signature: {}", command_failure texts with the
// labels "codesign verification" and "codesign inspection", and require_regular_bundle's.
Result<std::string> bundle_signature_report(const std::filesystem::path& path);

// The signing fields of a report. The report quotes the bundle's own path (its executable), and a
// path may hold line feeds; every occurrence of `bundle_path` is blanked out before the lines are
// read, so a path can never contribute a field.
struct SignatureFields {
  std::optional<std::string> identifier;       // the first "Identifier=" line
  std::optional<std::string> team_identifier;  // the first "TeamIdentifier=" line
  std::vector<std::string> authorities;        // every "Authority=" line, in order
};
SignatureFields signature_fields(std::string_view report, const std::filesystem::path& bundle_path);

// The remainder of the first report line (trimmed, CR before LF dropped) that starts with
// `prefix`.
std::optional<std::string> signature_value(std::string_view report, std::string_view prefix);

// "macOS app signature for {} is missing {}" naming the first expected line not matched:
// "Identifier=<expected>", "TeamIdentifier=<team>", "Authority=<authority>".
Status verify_bundle_signature(const std::filesystem::path& path,
                               std::string_view expected_identifier,
                               const ExpectedIdentity& identity = compiled_identity());

// True when identifier, team and one authority match; false on any mismatch or missing field;
// the report's error text otherwise.
Result<bool> existing_target_is_same_application(
    const std::filesystem::path& path, std::string_view expected_identifier,
    const ExpectedIdentity& identity = compiled_identity());

// "{} failed with {}: {}" (label, exit status text, trimmed standard error, else standard
// output), or "{} failed with {}" when both are empty.
std::string command_failure(std::string_view label, const process::Collected& output);

}  // namespace vessa::macos_install::signing
