#include "system_commands/global_shortcut.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "app_lifecycle/reveal.hpp"
#include "app_lifecycle/seams.hpp"
#include "observability/event_log.hpp"
#include "splash/splash.hpp"
#include "system_commands/accelerator.hpp"

namespace vessa::system_commands {

std::atomic<std::uint64_t> USER_SHORTCUT_RETRY_GENERATION{0};
std::atomic<std::uint64_t> KILL_SWITCH_RETRY_GENERATION{0};
AsyncLock<ShortcutRegistration> SHORTCUT_REGISTRATION_STATE;

namespace {

using framework::App;
using Guard = AsyncLock<ShortcutRegistration>::Guard;

constexpr std::string_view kProcess = "vessa";
constexpr int kAttempts = 4;
constexpr std::array<std::chrono::milliseconds, kAttempts> kPauses = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(250), std::chrono::milliseconds(1000),
    std::chrono::milliseconds(3000)};

// The kind is the text's, compared exactly: a text that only parses to the kill switch counts as
// the user's.
std::atomic<std::uint64_t>& generation_of(std::string_view accelerator) {
  return accelerator == kKillSwitch ? KILL_SWITCH_RETRY_GENERATION : USER_SHORTCUT_RETRY_GENERATION;
}

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

bool is_registered(framework::GlobalShortcuts& plugin, const framework::Shortcut& shortcut) {
  auto registered = plugin.registered();
  return std::find(registered.begin(), registered.end(), shortcut) != registered.end();
}

// Runs once the task is over, whichever way it ended.
using TaskEnd = std::function<void()>;

void run_attempt(App& app, const std::string& accelerator, std::uint64_t generation, int attempt,
                 TaskEnd on_end);

// Attempt `attempt` (1 to 4) after its pause, on the executor's timers: no worker waits.
void schedule_attempt(App& app, std::string accelerator, std::uint64_t generation, int attempt,
                      TaskEnd on_end) {
  auto start = [&app, accelerator = std::move(accelerator), generation, attempt,
                on_end = std::move(on_end)]() mutable {
    run_attempt(app, accelerator, generation, attempt, std::move(on_end));
  };
  const auto pause = kPauses[static_cast<std::size_t>(attempt - 1)];
  if (pause.count() == 0) {
    (void)app.executor().spawn(std::move(start));
  } else {
    (void)app.executor().spawn_after(pause, std::move(start));
  }
}

void run_attempt(App& app, const std::string& accelerator, std::uint64_t generation, int attempt,
                 TaskEnd on_end) {
  lock_shortcut_registration(app, [&app, accelerator, generation, attempt,
                                   on_end = std::move(on_end)](Guard guard) mutable {
    // What follows the task takes the lock itself: it starts once this holder is gone.
    auto end = [&guard, &on_end] {
      { Guard released = std::move(guard); }
      if (on_end) on_end();
    };
    // A newer registration of this kind took over: stop without a word.
    if (generation_of(accelerator).load() != generation) return end();
    auto registered = try_register_global_shortcut(app, accelerator);
    if (registered) {
      observability::log_event("INFO", kProcess, "global_shortcut.registered",
                               {{"accelerator", accelerator}, {"attempt", attempt}});
      return end();
    }
    if (attempt < kAttempts) {
      { Guard released = std::move(guard); }  // the pause runs without the lock
      schedule_attempt(app, accelerator, generation, attempt + 1, std::move(on_end));
      // Logged once the pause is armed: whoever reads the record may count on the retry coming.
      observability::log_event(
          "WARN", kProcess, "global_shortcut.retry_scheduled",
          {{"accelerator", accelerator}, {"attempt", attempt}, {"error", registered.error()}});
      return;
    }
    print_line(fmt::format("[shortcut] failed to restore {}: {}", accelerator, registered.error()));
    observability::log_event(
        "ERROR", kProcess, "global_shortcut.registration_failed",
        {{"accelerator", accelerator}, {"attempts", kAttempts}, {"error", registered.error()}});
    end();
  });
}

void bring_forward(App& app, const std::string& label) {
  auto window = app.get_window(label);
  if (!window) {
    (void)app_lifecycle::show_main_window(app);  // the shortcut's answer is the main window
    return;
  }
  // Bringing the blocker forward is best effort: the key press has no one to report to.
  if (label == "resource-splash") {
    (void)splash::present_resource_window(*window);
  } else if (window->show()) {
    (void)window->focus();
  }
}

}  // namespace

void lock_shortcut_registration(App& app, std::function<void(Guard)> then) {
  SHORTCUT_REGISTRATION_STATE.lock(
      [&app](std::function<void()> task) { (void)app.executor().spawn(std::move(task)); },
      std::move(then));
}

Status try_register_global_shortcut(App& app, std::string_view accelerator) {
  if (auto valid = validate_accelerator(accelerator); !valid) return fail(valid.error());
  framework::GlobalShortcuts* plugin = app.services().global_shortcuts;
  if (!plugin) {
    return fail(
        fmt::format("failed to register {}: global shortcuts are not available", accelerator));
  }
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return fail(fmt::format("failed to register {}: {}", accelerator, parsed.error()));
  // Only the kill switch's own text may take its keys: a user's shortcut on them would take the
  // grab from it, or, registered while the kill switch's attempts still fail, open the ring on
  // the keys meant to release it.
  if (accelerator != kKillSwitch && takes_kill_switch_keys(plugin, *parsed)) {
    return fail(fmt::format("failed to register {}: {}", accelerator, kReservedShortcut));
  }
  if (is_registered(*plugin, *parsed)) return ok();
  if (auto made = plugin->register_shortcut(*parsed); !made) {
    return fail(fmt::format("failed to register {}: {}", accelerator, made.error()));
  }
  if (!is_registered(*plugin, *parsed)) {
    return fail(fmt::format("{} was not retained by the global shortcut manager", accelerator));
  }
  return ok();
}

void register_global_shortcut_with_retry(App& app, std::string_view accelerator) {
  const std::uint64_t generation = generation_of(accelerator).fetch_add(1) + 1;
  schedule_attempt(app, std::string(accelerator), generation, 1, nullptr);
}

void register_startup_shortcuts(App& app, std::string_view accelerator) {
  const std::uint64_t kill_generation = KILL_SWITCH_RETRY_GENERATION.fetch_add(1) + 1;
  if (accelerator == kKillSwitch) {
    // The stored text is the kill switch's own: one task registers it.
    schedule_attempt(app, std::string(kKillSwitch), kill_generation, 1, nullptr);
    return;
  }
  // The user's generation is taken now, so a page command during the kill switch's attempts
  // still cancels the user's task before it starts.
  const std::uint64_t user_generation = USER_SHORTCUT_RETRY_GENERATION.fetch_add(1) + 1;
  schedule_attempt(app, std::string(kKillSwitch), kill_generation, 1,
                   [&app, user = std::string(accelerator), user_generation] {
                     schedule_attempt(app, user, user_generation, 1, nullptr);
                   });
}

void global_shortcut_handler(App& app, const framework::Shortcut& shortcut,
                             framework::GlobalShortcuts::State state) {
  if (state == framework::GlobalShortcuts::State::released) return;
  auto ring = app.state<app_lifecycle::ChoiceRingController>();
  if (is_kill_switch(shortcut)) {
    // No other check first: the kill switch works before start-up ends and over any window.
    if (ring) ring->emergency_release_ring(app, "kill-switch");
    return;
  }
  observability::log_event("INFO", kProcess, "global_shortcut.triggered", nlohmann::json::object());
  if (ring && ring->ring_activation_ready() && !ring->visible_ring_startup_blocker(app)) {
    if (auto opened = ring->activate_ring_from_cursor(app, "global-shortcut"); !opened) {
      print_line(fmt::format("[shortcut] Choice Ring activation failed: {}", opened.error()));
      (void)app_lifecycle::show_main_window(app);
    }
    return;
  }
  auto blocker = ring ? ring->visible_ring_startup_blocker(app) : std::nullopt;
  observability::log_event("INFO", kProcess, "global_shortcut.blocked_during_startup",
                           {{"blocker", blocker ? nlohmann::json(*blocker) : nullptr}});
  if (blocker) {
    bring_forward(app, *blocker);
  } else {
    (void)app_lifecycle::show_main_window(app);
  }
}

}  // namespace vessa::system_commands
