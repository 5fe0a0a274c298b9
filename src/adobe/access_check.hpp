#pragma once

// Can the user create and remove entries in the After Effects extension root and its named
// folders? On request the check first adds owner permissions to the user's own folders, then
// runs the privileged repair (an administrator prompt) and probes again. The answer is a JSON
// object whose paths and messages show the home folder as "~". The Premiere Pro folder is never
// served ("Vessa Premiere Pro CEP directory repair is unavailable; use the scoped extension
// installer"): its installer owns it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "adobe/paths.hpp"
#include "base/result.hpp"

namespace vessa::adobe::request {

struct AdobeCheckRequest {
  std::vector<std::string> folder_names;  // 0 to 8, distinct, sorted by bytes
  bool attempt_privileged_repair = false;
  bool attempt_repair = false;
  bool force_privileged_repair = false;
  bool include_diagnostics = false;
  AdobeHost target = AdobeHost::premiere_pro;
};

// A failed probe: a system error number, or none for the probe's own "not a directory".
struct ProbeFailure {
  std::optional<int> error_number;
};
using Probe = tl::expected<void, ProbeFailure>;

Result<AdobeCheckRequest> parse_check_request(const nlohmann::json& request);
// Absent gives false; else "{} must be a boolean".
Result<bool> optional_bool(const nlohmann::json& request, std::string_view key);
Status validate_ppro_directory_access_request(const AdobeCheckRequest& request);

// Creates the root (with parents), probes it, then each named folder that exists.
Probe write_probe(const std::filesystem::path& root, const std::vector<std::string>& names);
// Creates and removes ".kestro-write-test-{uuid}/probe" inside `folder`.
Probe probe_directory(const std::filesystem::path& folder);
// Adds 0700 to the user's own folders from the base down to the root and the named folders;
// answers the anonymised paths changed.
std::vector<std::string> repair_owned_directories(const std::filesystem::path& base,
                                                  const std::filesystem::path& root,
                                                  const std::vector<std::string>& names);
nlohmann::json serialized_error(const ProbeFailure& failure, const std::filesystem::path& path,
                                std::string_view operation);
std::string anonymize_path(const std::filesystem::path& path);
std::string anonymize_message(std::string_view text);

}  // namespace vessa::adobe::request

namespace vessa::adobe::access_check {

// The check's effects, replaceable by tests.
struct Operations {
  std::function<request::Probe(const std::filesystem::path& root,
                               const std::vector<std::string>& names)>
      probe;
  // The privileged repair for After Effects: the repaired folders or the error text.
  std::function<Result<std::vector<std::filesystem::path>>(
      const paths::AdobeDirectoryPaths& paths, const std::vector<std::string>& names, bool force)>
      privileged_repair;
  std::function<nlohmann::json(const std::filesystem::path& path)> diagnostics;
};
Operations real_operations();

// Parses the page's request, derives the target's folders and runs the check.
Result<nlohmann::json> check(const nlohmann::json& request);
// Its only error is the Premiere Pro refusal; every other outcome is the result object.
Result<nlohmann::json> check_with(const request::AdobeCheckRequest& request,
                                  const paths::AdobeDirectoryPaths& paths,
                                  const Operations& operations);
nlohmann::json diagnostics(const std::filesystem::path& path);

}  // namespace vessa::adobe::access_check
