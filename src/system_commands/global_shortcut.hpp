#pragma once

// The two system-wide shortcuts: the user's, which opens the Choice Ring at the cursor, and the
// kill switch "CommandOrControl+Alt+Shift+K", which releases any open ring at once and which no
// page command can take over, suspend or replace.
//
// Registration changes are serialised by one asynchronous lock (`SHORTCUT_REGISTRATION_STATE`):
// a waiter gives its worker up instead of blocking it. Start-up registers each shortcut with up
// to four attempts (at once, then after 250 ms, 1 s and 3 s, on the executor's timers, never
// holding the lock through a pause); each kind has a generation counter, and a task whose
// generation is no longer its kind's stops without another attempt. The page commands advance
// the user's counter under the lock, so they cancel the user's start-up retries and never the
// kill switch's.
//
// Texts:
//   "failed to register {}: {}"                                one attempt refused
//   "{} was not retained by the global shortcut manager"       registered, then not there
//   "[shortcut] failed to restore {}: {}"                      (standard error) four attempts
//   failed
//   "[shortcut] Choice Ring activation failed: {}"             (standard error) the ring refused
// Events (process "vessa"): "global_shortcut.registered", "global_shortcut.retry_scheduled",
// "global_shortcut.registration_failed", "global_shortcut.updated", "global_shortcut.triggered",
// "global_shortcut.blocked_during_startup".

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "system_commands/async_lock.hpp"

namespace vessa::system_commands {

extern std::atomic<std::uint64_t> USER_SHORTCUT_RETRY_GENERATION;
extern std::atomic<std::uint64_t> KILL_SWITCH_RETRY_GENERATION;

struct ShortcutRegistration {
  // The stored text the last `global_shortcut_unregister_all` took off the system.
  std::optional<std::string> suspended_shortcut;
};
extern AsyncLock<ShortcutRegistration> SHORTCUT_REGISTRATION_STATE;

// Starts `then` with the registration lock on the application's async pool.
void lock_shortcut_registration(framework::App& app,
                                std::function<void(AsyncLock<ShortcutRegistration>::Guard)> then);

// One attempt: validate, nothing when registered already, parse and register, then make sure the
// plug-in kept it.
Status try_register_global_shortcut(framework::App& app, std::string_view accelerator);

// Starts the four-attempt task for `accelerator` (the kill switch when the text is exactly
// "CommandOrControl+Alt+Shift+K", else the user's) and returns at once.
void register_global_shortcut_with_retry(framework::App& app, std::string_view accelerator);

// Start-up: the kill switch's task, and once it is over (registered, or its four attempts spent)
// the user's `accelerator` task, so the user's shortcut never wins the kill switch's keys. Both
// generations are taken at once. A stored text that is exactly the kill switch's gives one task.
void register_startup_shortcuts(framework::App& app, std::string_view accelerator);

// The plug-in's one handler, on the loop thread: a release does nothing; the kill switch releases
// the ring ("kill-switch"); the user's shortcut opens the ring at the cursor when the start-up
// gate is open and no start-up window is visible, else brings the blocking window (or the main
// window) forward.
void global_shortcut_handler(framework::App& app, const framework::Shortcut& shortcut,
                             framework::GlobalShortcuts::State state);

}  // namespace vessa::system_commands
