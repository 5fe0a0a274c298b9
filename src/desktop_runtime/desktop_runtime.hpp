#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vessa::desktop_runtime {

// Sets one compiled variable unless the parent process already provided it: an inherited value,
// even an empty one, always wins; a missing or blank compiled value writes nothing; otherwise the
// compiled value is written as compiled (untrimmed). A name the environment cannot hold is fatal:
// the text goes to standard error and the process ends with status 101.
void apply_build_configuration(std::string_view name, std::optional<std::string_view> compiled);

// The ten compiled variables, in their fixed order.
void apply_compiled_build_configuration();

// The runtime flags every start of the shell writes, overwriting inherited values:
// VESSA_PACKAGED = "true" and KESTRO_APP_VERSION = the application version.
void set_runtime_flags();

// True when VESSA_PACKAGED is exactly "1" or "true" in any letter case (no trimming).
bool packaged_runtime();
// The same rule for a value already read.
bool is_packaged_value(std::string_view value);

// True when one of the arguments `main` received, the program path included, is exactly
// "--autostart" (what the launch-at-login registration passes). The arguments are the ones the
// process was started with, not a file of the platform (macOS has no /proc).
bool launched_from_autostart(std::span<const std::string> arguments);

// Keeps the arguments `main` received, for the start-up steps that ask about them later.
void record_process_arguments(int argc, const char* const* argv);
std::vector<std::string> process_arguments();
// `launched_from_autostart` over the recorded arguments (false when none were recorded).
bool launched_from_autostart();

}  // namespace vessa::desktop_runtime
