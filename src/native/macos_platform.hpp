#pragma once

// The macOS native platform: the ring capture, the docked-icon surface and the native event path
// with its delivery thread "kestro-native-events". Created once during setup, shared as the
// `NativePlatform` object, released after the event loop has ended (never on one of its own
// threads, which release joins).

#include <memory>
#include <optional>

#include "base/result.hpp"
#include "base/sync.hpp"
#include "base/thread.hpp"
#include "framework/app.hpp"
#include "native/macos_ring.hpp"
#include "native/platform.hpp"
#include "native/queue.hpp"

namespace vessa::native::macos {

inline constexpr std::string_view kDispatcherThread = "kestro-native-events";

struct PlatformOptions {
  // The desktop, the clocks and the thread spawner of the ring capture (also used for the
  // delivery thread).
  RingOptions ring;
  // Builds the docked-icon surface over the application's "docked-icon" window.
  DockedSurfaceFactory docked_surface;
};

class MacNativePlatform final : public NativePlatform {
 public:
  // Builds the platform; any failure answers its text and releases what was made before it
  // (threads stopped and joined, a created surface discarded).
  static Result<std::shared_ptr<MacNativePlatform>> create(framework::App& app,
                                                           PlatformOptions options);
  ~MacNativePlatform() override;
  MacNativePlatform(const MacNativePlatform&) = delete;
  MacNativePlatform& operator=(const MacNativePlatform&) = delete;

  void set_event_sink(NativeEventSink sink) override;
  Status rearm_ring_hook() override;
  Result<std::pair<double, double>> current_cursor_position() override;
  Status activate_ring(double x, double y) override;
  void deactivate_ring() override;
  void set_ring_healthy(bool healthy) override;
  void set_ring_trigger_gate(bool open) override;
  void set_virtual_position(double x, double y) override;
  Status set_middle_click_enabled(bool enabled) override;
  Status set_cmd_right_click_enabled(bool enabled) override;
  Status reactivate_previous_app() override;
  Status start_docked_icon(const IconBounds& bounds) override;
  Status restore_docked_icon() override;
  Status start_docked_nest(const IconBounds& from, const IconBounds& to) override;
  Status start_docked_restore(const IconBounds& from, const IconBounds& to) override;
  void cancel_docked_animation() override;
  Status move_docked_icon(double x, double y) override;
  Status finish_docked_icon_drag(double x, double y) override;
  Result<FrontmostApplication> frontmost_app() override;
  bool ring_hook_running() override;

  // The ring capture's shared record (the tap and tests read it).
  [[nodiscard]] const std::shared_ptr<MacRingState>& ring_state() const { return ring_->state(); }
  [[nodiscard]] NativeEventDispatcher dispatcher() const { return dispatcher_; }

 private:
  MacNativePlatform(std::unique_ptr<DockedSurface> surface,
                    std::unique_ptr<PlatformChoiceRing> ring, std::shared_ptr<SinkSlot> sink,
                    NativeEventDispatcher dispatcher);

  std::unique_ptr<DockedSurface> docked_surface_;
  std::unique_ptr<PlatformChoiceRing> ring_;
  std::shared_ptr<SinkSlot> sink_;
  NativeEventDispatcher dispatcher_;
  base::Poisonable<std::optional<base::JoinHandle<void>>> dispatcher_thread_;
};

}  // namespace vessa::native::macos
