/*
 * Picks the policy at compile time; no run-time setting can switch it.
 */
#include "app_config/app_config.hpp"

namespace vessa::app_config {

std::string_view applied_policy() {
#if VESSA_DEBUG_BUILD
  return development_policy();
#else
  return release_policy();
#endif
}

}  // namespace vessa::app_config
