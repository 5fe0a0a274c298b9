#pragma once

// A docked-icon surface on the sim backend with a manual clock, its native events collected by a
// delivery thread, and the render states the pages receive.

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/executor.hpp"
#include "launcher/sim_shell.hpp"
#include "native/docked_surface/surface.hpp"
#include "native/queue.hpp"
#include "support/eventually.hpp"
#include "support/monitor.hpp"

namespace vessa::native::docked_surface::test {

namespace fw = framework;
using nlohmann::json;

// A monitor at (x, 0) whose work area spans `work_height` from `work_y`.
inline fw::Monitor monitor(const char* name, std::int32_t x, std::uint32_t width,
                           std::uint32_t height, double work_y, double work_height) {
  auto m = vessa::test::monitor(name, x, 0, width, height);
  m.work_y = work_y;
  m.work_height = work_height;
  return m;
}

class Rig {
 public:
  Rig() {
    shell.open_page("main");
    shell.listen("main", "docked-icon:state");
    install_sink(slot, [this](NativeEvent e) {
      std::lock_guard guard(lock);
      seen.push_back(std::move(e));
    });
    delivery = std::thread([this] { native_event_dispatcher_thread(*queue, slot); });
    auto made = make_factory({clock})(*shell.app, NativeEventDispatcher(queue));
    EXPECT_TRUE(made) << made.error();
    if (!made) return;
    owned = std::move(*made);
    surface = static_cast<DockedIconSurface*>(owned.get());
  }
  ~Rig() {
    owned.reset();
    queue->stop();
    delivery.join();
  }

  std::vector<NativeEvent> events() {
    std::lock_guard guard(lock);
    return seen;
  }
  std::vector<json> render_states() {
    std::vector<json> out;
    for (auto& [event, payload] : shell.driver->events("main"))
      if (event == "docked-icon:state") out.push_back(payload);
    return out;
  }
  fw::sim::WindowRecord icon() { return *shell.driver->window("docked-icon"); }
  // Moves the clock on until `done` holds: frames and passes fire as their time comes, whatever
  // thread scheduled them and when.
  bool run_until(const std::function<bool()>& done) {
    return vessa::test::eventually([&] {
      if (done()) return true;
      clock->advance(std::chrono::milliseconds(2));
      return false;
    });
  }

  vessa::test::SimShell shell;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<NativeEventQueue> queue = std::make_shared<NativeEventQueue>();
  SinkSlot slot;
  std::mutex lock;
  std::vector<NativeEvent> seen;
  std::thread delivery;
  std::unique_ptr<DockedSurface> owned;
  DockedIconSurface* surface = nullptr;
};

}  // namespace vessa::native::docked_surface::test
