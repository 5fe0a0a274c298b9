#include "update_framework/startup.hpp"

#include "base/env.hpp"
#include "base/executable.hpp"
#include "update_framework/apply.hpp"

namespace vessa::update_framework {

void run_startup(const StartupHooks& hooks, std::optional<Locator> locator) {
  auto hook = base::env::get(kHookVariable);
  if (!hook) return;
  base::env::remove(kHookVariable);
  const auto& call = *hook == kHookRestarted  ? hooks.restarted
                     : *hook == kHookFirstRun ? hooks.first_run
                                              : std::function<void(const semver::Version&)>();
  if (!call) return;
  if (!locator) locator = configured_locator();
  if (!locator) {
    auto exe = base::executable_path();
    if (!exe) return;
    locator = Locator{*exe, std::nullopt};
  }
  auto app = locate(*locator);
  if (!app) return;
  call(app->version);
}

}  // namespace vessa::update_framework
