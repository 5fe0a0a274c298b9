#pragma once

#include <string>
#include <string_view>

namespace vessa::bridge {

// The user agent of a web view: "Kestro/{version} - MacOS - {label}", the label chosen from the
// renderer mode by exact comparison ("ring" → "choice-ring", "resources", "onboarding",
// "announcement", "migration-setup"; anything else → "full").
std::string renderer_user_agent(std::string_view renderer_mode);

}  // namespace vessa::bridge
