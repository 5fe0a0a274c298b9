/*
 * Turns the hook variable and a recorded install failure into calls on the given hooks, the
 * failure first; when no installation can be located it returns silently.
 */
#include "update_framework/startup.hpp"

#include "base/env.hpp"
#include "base/executable.hpp"
#include "update_framework/apply.hpp"

namespace vessa::update_framework {

void run_startup(const StartupHooks& hooks, std::optional<Locator> locator) {
  auto hook = base::env::get(kHookVariable);
  if (hook) base::env::remove(kHookVariable);
  // An empty function tests false, so kNone means that no hook matches; being a named object, it
  // lets the reference below bind without copying a hook.
  static const std::function<void(const semver::Version&)> kNone;
  const auto& call = !hook                     ? kNone
                     : *hook == kHookRestarted ? hooks.restarted
                     : *hook == kHookFirstRun  ? hooks.first_run
                                               : kNone;
  // A failed install is reported whatever started this process: the helper restarts only when
  // asked to.
  if (!call && !hooks.install_failed) return;
  if (!locator) locator = configured_locator();
  if (!locator) {
    auto exe = base::executable_path();
    if (!exe) return;
    locator = Locator{*exe, std::nullopt};
  }
  auto app = locate(*locator);
  if (!app) return;
  // Taking the record removes it, even when no install_failed hook is set.
  if (auto reason = take_install_failure(app->packages); reason && hooks.install_failed)
    hooks.install_failed(*reason);
  if (call) call(app->version);
}

}  // namespace vessa::update_framework
