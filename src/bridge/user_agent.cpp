#include "bridge/user_agent.hpp"

#include <fmt/format.h>

#include "build_config/build_config.hpp"

namespace vessa::bridge {
namespace {

// The product is the macOS build; the front branches on this word.
constexpr std::string_view kPlatformWord = "MacOS";

std::string_view label_for(std::string_view mode) {
  if (mode == "ring") return "choice-ring";
  if (mode == "resources") return "resources";
  if (mode == "onboarding") return "onboarding";
  if (mode == "announcement") return "announcement";
  if (mode == "migration-setup") return "migration-setup";
  return "full";
}

}  // namespace

std::string renderer_user_agent(std::string_view renderer_mode) {
  return fmt::format("Kestro/{} - {} - {}", build_config::app_version(), kPlatformWord,
                     label_for(renderer_mode));
}

}  // namespace vessa::bridge
