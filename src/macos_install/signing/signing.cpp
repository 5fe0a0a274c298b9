/*
 * Checks bundles with codesign and compares the reported signature with an expected identifier,
 * team and authority. A bundle must first be a real directory, then pass verification, and only
 * then is its signature displayed and parsed into fields. Two callers share that path and differ
 * in their answer: verify_bundle_signature turns a mismatch into an error, while
 * existing_target_is_same_application returns false and keeps errors for checks that could not be
 * completed.
 */
#include "macos_install/signing/signing.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "system_tools/system_tools.hpp"

#ifndef VESSA_EXPECTED_TEAM_IDENTIFIER
// A definition supplied by the build takes precedence. The value is compared whole with the text
// after "TeamIdentifier=", so case and spacing count.
#define VESSA_EXPECTED_TEAM_IDENTIFIER "KESTRO0001"
#endif
#ifndef VESSA_EXPECTED_SIGNING_AUTHORITY
// Must match one complete Authority line, including the part in parentheses.
#define VESSA_EXPECTED_SIGNING_AUTHORITY "Developer ID Application: Kestro Example Ltd (KESTRO0001)"
#endif

namespace vessa::macos_install::signing {
namespace {

namespace fs = std::filesystem;

// Splits at newlines and trims each line. Empty lines are kept: "a\nb\n" gives "a", "b" and "",
// and an empty report gives one empty line.
std::vector<std::string> report_lines(std::string_view report) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= report.size()) {
    auto end = report.find('\n', start);
    std::string_view line = report.substr(start, end == std::string_view::npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(base::strings::trim(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The report repeats the bundle's path, and a path may itself contain a newline followed by
// "Identifier=". Replacing it before the split keeps such text from being read as a field.
std::string without_path(std::string_view report, const fs::path& bundle_path) {
  const std::string& needle = bundle_path.native();
  std::string out(report);
  // An empty needle would match at every position and the loop would not end.
  if (needle.empty()) return out;
  for (auto pos = out.find(needle); pos != std::string::npos; pos = out.find(needle, pos)) {
    out.replace(pos, needle.size(), "<bundle>");
    // Skips the 8 characters of "<bundle>", so the inserted text is not searched again. With path
    // "/A.app", "Executable=/A.app/x" matches at 11 and the search resumes at 19.
    pos += 8;
  }
  return out;
}

std::string stream_text(const process::CappedBytes& bytes) {
  return std::string(base::strings::trim(base::utf8::to_valid(bytes.bytes)));
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference can serve as a default
// argument.
const ExpectedIdentity& compiled_identity() {
  static const ExpectedIdentity identity{VESSA_EXPECTED_TEAM_IDENTIFIER,
                                         VESSA_EXPECTED_SIGNING_AUTHORITY};
  return identity;
}

// lstat does not follow a final link, so a link to a bundle is refused. Only the file type is
// tested here, not the contents.
Status require_regular_bundle(const fs::path& path, std::string_view label) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return Error(
        fmt::format("cannot inspect {} {}: {}", label, path.string(), base::os_error(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error(fmt::format("{} must be a regular directory: {}", label, path.string()));
  }
  return ok();
}

std::string command_failure(std::string_view label, const process::Collected& output) {
  // Standard error is preferred because tools usually explain failures there; standard output is
  // used only when the former is blank.
  std::string chosen = stream_text(output.error);
  if (chosen.empty()) chosen = stream_text(output.output);
  if (!chosen.empty()) {
    return fmt::format("{} failed with {}: {}", label, output.status.to_string(), chosen);
  }
  return fmt::format("{} failed with {}", label, output.status.to_string());
}

// Verification comes first because --display only prints what the signature claims, without
// proving that the files still match it.
Result<std::string> bundle_signature_report(const fs::path& path) {
  if (auto regular = require_regular_bundle(path, "macOS app bundle"); !regular) {
    return Error(regular.error());
  }
  using system_tools::Tool;
  auto verified =
      system_tools::run(Tool::codesign, {"--verify", "--deep", "--strict", "--verbose=2", path});
  if (!verified) {
    return Error(fmt::format("cannot execute codesign verification: {}", verified.error()));
  }
  if (!verified->status.success())
    return Error(command_failure("codesign verification", *verified));
  auto shown = system_tools::run(Tool::codesign, {"--display", "--verbose=4", path});
  if (!shown) return Error(fmt::format("cannot inspect macOS app signature: {}", shown.error()));
  if (!shown->status.success()) return Error(command_failure("codesign inspection", *shown));
  // codesign prints its details on standard error, so both streams are kept. The newline stops the
  // last line of one from joining the first line of the other.
  return base::utf8::to_valid(shown->output.bytes) + "\n" +
         base::utf8::to_valid(shown->error.bytes);
}

std::optional<std::string> signature_value(std::string_view report, std::string_view prefix) {
  for (auto& line : report_lines(report)) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return std::nullopt;
}

// For the identifier and the team the first line wins and later ones are ignored. Authorities are
// all collected, since a certificate chain prints one line for each certificate.
SignatureFields signature_fields(std::string_view report, const fs::path& bundle_path) {
  SignatureFields fields;
  for (auto& line : report_lines(without_path(report, bundle_path))) {
    auto take = [&](std::string_view prefix) -> std::optional<std::string> {
      // rfind with position 0 matches only at the start of the line, so "TeamIdentifier=X" is not
      // taken for "Identifier=".
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
      return std::nullopt;
    };
    if (auto v = take("Identifier=")) {
      if (!fields.identifier) fields.identifier = std::move(v);
    } else if (auto t = take("TeamIdentifier=")) {
      if (!fields.team_identifier) fields.team_identifier = std::move(t);
    } else if (auto a = take("Authority=")) {
      fields.authorities.push_back(std::move(*a));
    }
  }
  return fields;
}

Status verify_bundle_signature(const fs::path& path, std::string_view expected_identifier,
                               const ExpectedIdentity& identity) {
  auto report = bundle_signature_report(path);
  if (!report) return Error(report.error());
  auto fields = signature_fields(*report, path);
  // The text names the expected line, whether the field was absent or held another value.
  auto missing = [&](std::string_view line) {
    return Error(fmt::format("macOS app signature for {} is missing {}", path.string(), line));
  };
  // An absent field is an empty optional, which compares unequal to any string and so fails here
  // too.
  if (fields.identifier != expected_identifier) {
    return missing(fmt::format("Identifier={}", expected_identifier));
  }
  if (fields.team_identifier != identity.team_identifier) {
    return missing(fmt::format("TeamIdentifier={}", identity.team_identifier));
  }
  bool authority = false;
  // One exact match anywhere in the chain is enough.
  for (const auto& a : fields.authorities) authority = authority || a == identity.signing_authority;
  if (!authority) return missing(fmt::format("Authority={}", identity.signing_authority));
  return ok();
}

// An unsigned or damaged bundle gives an error, not false, because codesign fails before any field
// is compared. Callers must test the Result before reading the bool.
Result<bool> existing_target_is_same_application(const fs::path& path,
                                                 std::string_view expected_identifier,
                                                 const ExpectedIdentity& identity) {
  auto report = bundle_signature_report(path);
  if (!report) return Error(report.error());
  auto fields = signature_fields(*report, path);
  bool authority = false;
  for (const auto& a : fields.authorities) authority = authority || a == identity.signing_authority;
  return fields.identifier == expected_identifier &&
         fields.team_identifier == identity.team_identifier && authority;
}

}  // namespace vessa::macos_install::signing
