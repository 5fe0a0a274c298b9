/*
 * RingRig builds a sim shell around ring states, a native platform and a docked icon that it also
 * keeps itself, so a test can prepare a state, run a handler and read the same objects afterwards.
 * The doubles and the recorded roads note a step in one StepLog before they ask one Failing for
 * its outcome, so a failed step still shows at its place in the order. They hold both by
 * reference, so the log and the failures must outlive them. The roads are not installed by the
 * rig: a test builds them from the rig's log and failures and passes them on.
 */
#pragma once

// The ring's handlers on the sim backend: the application with the ring's states and hidden
// "main" and "choice-ring" windows, and stand-ins for what the handlers call around the session
// (a native platform that records the previous-application switch and the end of capture, a
// docked icon that records its re-dock, the session's roads and page events), each failing on
// request. Every call lands in one ordered log.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "answers.hpp"
#include "app_lifecycle/doubles.hpp"
#include "choice_ring/actions/roads.hpp"
#include "choice_ring/assignment.hpp"
#include "choice_ring/commands/commands.hpp"
#include "choice_ring/handoff.hpp"
#include "choice_ring/session/activation.hpp"
#include "choice_ring/session/session.hpp"
#include "framework/sim/sim.hpp"
#include "launch_flags/launch_flags.hpp"
#include "launcher/sim_shell.hpp"
#include "native/platform.hpp"

namespace vessa::choice_ring::test {

class StepLog {
 public:
  void note(std::string step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  // Empties the log as it reads it, so a second call returns just the steps noted since the first.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(steps_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> steps_;
};

// What fails, by step name ("deactivate", "return", "reactivate", "redock", "release").
struct Failing {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> steps;
  // Appends without replacing: check stops at the first match, so a second error set for the same
  // step has no effect.
  void set(std::string step, std::string error) {
    std::lock_guard lock(mutex);
    steps.emplace_back(std::move(step), std::move(error));
  }
  // A step that was not set succeeds. One that was set fails on every later call too, since
  // entries are not used up.
  Status check(const std::string& step) {
    std::lock_guard lock(mutex);
    for (const auto& [name, error] : steps)
      if (name == step) return fail(error);
    return {};
  }
};

// The lifecycle's platform double, which also logs the previous-application switch and the end
// of capture.
class StepPlatform final : public vessa::test::PlatformDouble {
 public:
  StepPlatform(StepLog& log, Failing& failing) : log_(log), failing_(failing) {}
  Status reactivate_previous_app() override {
    log_.note("reactivate");
    return failing_.check("reactivate");
  }
  // Logged as "deactivate ring", which keeps it apart from the "deactivate" of the recorded road.
  // It returns nothing, so no failure can be requested for it.
  void deactivate_ring() override { log_.note("deactivate ring"); }

 private:
  StepLog& log_;
  Failing& failing_;
};

class StepDockedIcon final : public activation::RingDockedIcon {
 public:
  StepDockedIcon(StepLog& log, Failing& failing) : log_(log), failing_(failing) {}
  // Answers false without a note, so this call leaves no trace in the log.
  Result<bool> suppress_docked_icon_for_overlay(framework::App&) override { return false; }
  Status dock_ring_center_if_enabled(framework::App&, double x, double y) override {
    log_.note(fmt::format("redock {} {}", x, y));
    return failing_.check("redock");
  }

 private:
  StepLog& log_;
  Failing& failing_;
};

// The close and the return to the origin, recorded instead of carried out.
inline actions::SessionRoads recorded_roads(StepLog& log, Failing& failing) {
  actions::SessionRoads roads;
  // The road takes the log and the failures by reference; both must still exist when a handler
  // calls it.
  roads.deactivate = [&log, &failing](framework::App&, SharedChoiceRing&,
                                      native::NativePlatform&) -> Result<nlohmann::json> {
    log.note("deactivate");
    if (auto s = failing.check("deactivate"); !s) return fail(s.error());
    // Success is an empty object, not a ring snapshot.
    return nlohmann::json::object();
  };
  roads.return_to_origin = [&log, &failing](framework::App&, assignment::RingAssignment held) {
    log.note("return " + held.return_to.zerka_id);
    return failing.check("return");
  };
  roads.release_input = [&log, &failing](framework::App&, native::NativePlatform&,
                                         std::string_view reason, bool started) {
    // The flag changes just the last word: reason "watchdog" with started true gives "release
    // watchdog logged", with false "release watchdog silent".
    log.note(fmt::format("release {} {}", reason, started ? "logged" : "silent"));
    return failing.check("release");
  };
  return roads;
}

// The second group is where the session returns to, so the recorded road logs "return item-back"
// for it.
inline assignment::RingAssignment returning_assignment() {
  return {{"z-src", "ia-1", "Label", ""}, {"item-back"}};
}

inline std::string outcome(const Status& s) {
  return s ? "ok" : s.error();
}

class RingRig {
 public:
  // log and failing are declared above platform, so both are constructed before it takes
  // references to them.
  RingRig() : platform(std::make_shared<StepPlatform>(log, failing)) {
    // This flag is shared by the whole process and cleared by the destructor, so rigs must live
    // one after another.
    launch_flags::RUNTIME_RESOURCES_READY.store(true);
    shell_ = std::make_unique<vessa::test::SimShell>([this](framework::Builder& builder) {
      builder.manage(ring);
      builder.manage(renderer);
      builder.manage(assignments);
      builder.manage(handoff);
      builder.manage<native::NativePlatform>(platform);
      builder.manage<activation::RingDockedIcon>(std::make_shared<StepDockedIcon>(log, failing));
    });
    // Borrowed from the shell, so neither pointer may be used once the rig is gone.
    driver = shell_->driver.get();
    app = shell_->app.get();
    for (const char* label : {"main", "choice-ring"}) {
      framework::WindowOptions options;
      options.label = label;
      options.visible = false;
      options.url = framework::PageUrl::remote("https://app.kestro.example/io.kestro/");
      EXPECT_TRUE(app->create_window(options));
    }
    emit = [this](const std::string& event, const nlohmann::json& body) -> Status {
      log.note("emit " + event + " " + body.dump());
      if (failing_emit_ == event) return fail("the page went away");
      return {};
    };
  }
  ~RingRig() { launch_flags::RUNTIME_RESOURCES_READY.store(false); }
  RingRig(const RingRig&) = delete;
  RingRig& operator=(const RingRig&) = delete;

  void assign() { (*assignments->lock())->replace(returning_assignment()); }
  bool shown(const std::string& label) { return driver->window(label)->visible; }
  // Holds one event name; a second call replaces the first.
  void fail_emit(std::string event) { failing_emit_ = std::move(event); }

  StepLog log;
  Failing failing;
  std::shared_ptr<SharedChoiceRing> ring = std::make_shared<SharedChoiceRing>();
  std::shared_ptr<SharedRendererState> renderer = std::make_shared<SharedRendererState>();
  std::shared_ptr<assignment::RingAssignmentState> assignments =
      std::make_shared<assignment::RingAssignmentState>();
  std::shared_ptr<NavigationHandoffState> handoff = std::make_shared<NavigationHandoffState>();
  std::shared_ptr<StepPlatform> platform;
  commands::Emit emit;
  framework::sim::Driver* driver = nullptr;
  framework::App* app = nullptr;

 private:
  std::string failing_emit_;
  // Declared last so that it is destroyed first, while the log and the failures its doubles refer
  // to still exist.
  std::unique_ptr<vessa::test::SimShell> shell_;
};

}  // namespace vessa::choice_ring::test
