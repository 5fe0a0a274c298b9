/*
 * Assembles the macOS platform from a ring capture, a docked-icon surface and a delivery thread,
 * and takes it apart again. Ring and surface send their events into one queue through copies of
 * the same dispatcher; the thread is given that queue and the slot holding the application's sink.
 * The public calls mostly pass straight on to the ring or the surface. Release quiets both senders
 * first, then stops the queue and joins the thread.
 */
#include "native/macos_platform.hpp"

#include <fmt/format.h>

namespace vessa::native::macos {

namespace {

constexpr std::string_view kDispatcherThreadPoisoned = "native event dispatcher lock poisoned";

}  // namespace

Result<std::shared_ptr<MacNativePlatform>> MacNativePlatform::create(framework::App& app,
                                                                     PlatformOptions options) {
  auto queue = std::make_shared<NativeEventQueue>();
  NativeEventDispatcher dispatcher(queue);
  auto sink = std::make_shared<SinkSlot>();
  // Copied now because the ring options are moved away in the next step, and the delivery thread
  // still needs the spawner.
  auto spawn = options.ring.spawn;

  auto ring = PlatformChoiceRing::create(dispatcher, std::move(options.ring));
  if (!ring) return fail(ring.error());

  // Checked before the call, as an empty factory cannot be called. Returning here releases the
  // ring through its owner.
  if (!options.docked_surface) return fail("the docked icon surface is not available");
  auto surface = options.docked_surface(app, dispatcher);
  if (!surface) return fail(surface.error());

  // The thread gets its own shared pointers to the queue and the slot, so both live as long as it
  // runs.
  auto thread = spawn(base::ThreadOptions{std::string(kDispatcherThread), std::nullopt},
                      [queue, sink] { native_event_dispatcher_thread(*queue, *sink); });
  // Destroying the surface would not close a window made for it, so it is discarded explicitly
  // before the error is returned.
  if (!thread) {
    (*surface)->discard();
    return fail(fmt::format("failed to start native event dispatcher: {}", thread.error()));
  }
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<MacNativePlatform> platform(new MacNativePlatform(
      std::move(*surface), std::move(*ring), std::move(sink), std::move(dispatcher)));
  if (auto slot = platform->dispatcher_thread_.lock(kDispatcherThreadPoisoned)) {
    **slot = std::move(*thread);
  }
  return platform;
}

MacNativePlatform::MacNativePlatform(std::unique_ptr<DockedSurface> surface,
                                     std::unique_ptr<PlatformChoiceRing> ring,
                                     std::shared_ptr<SinkSlot> sink,
                                     NativeEventDispatcher dispatcher)
    : docked_surface_(std::move(surface)),
      ring_(std::move(ring)),
      sink_(std::move(sink)),
      dispatcher_(std::move(dispatcher)) {}

MacNativePlatform::~MacNativePlatform() {
  // Ring and surface are quieted while the delivery thread still runs; the queue is stopped only
  // after that.
  ring_->deactivate();
  ring_->stop_hook();
  docked_surface_->cancel_animation();
  (void)docked_surface_->hide();  // the window goes with the process anyway
  // Must come before the join, which otherwise would wait for a thread that has not been told to
  // end.
  dispatcher_.queue()->stop();
  std::optional<base::JoinHandle<void>> thread;
  if (auto slot = dispatcher_thread_.lock(kDispatcherThreadPoisoned)) {
    // The handle is taken out under the lock and joined after its release, so the lock is not held
    // during the wait.
    thread = std::exchange(**slot, std::nullopt);
  }
  if (thread) (void)thread->join();  // a panic of the delivery thread is swallowed
  // The ring's own release ends capture and the tap once more and stops the foreground cache.
  ring_.reset();
  // Resetting by hand releases the ring and the surface while the dispatcher member still exists;
  // left to member order, the dispatcher would go first.
  docked_surface_.reset();
}

// The slot is shared with the delivery thread, so a sink can be installed after that thread has
// started.
void MacNativePlatform::set_event_sink(NativeEventSink sink) {
  install_sink(*sink_, std::move(sink));
}

Status MacNativePlatform::rearm_ring_hook() {
  return ring_->rearm_hook();
}

Result<std::pair<double, double>> MacNativePlatform::current_cursor_position() {
  return ring_->current_cursor_position();
}

Status MacNativePlatform::activate_ring(double x, double y) {
  return ring_->activate(x, y);
}

void MacNativePlatform::deactivate_ring() {
  ring_->deactivate();
}

void MacNativePlatform::set_ring_healthy(bool healthy) {
  ring_->set_healthy(healthy);
}

void MacNativePlatform::set_ring_trigger_gate(bool open) {
  ring_->set_trigger_gate(open);
}

void MacNativePlatform::set_virtual_position(double x, double y) {
  ring_->set_virtual_position(x, y);
}

Status MacNativePlatform::set_middle_click_enabled(bool enabled) {
  // Only sets a flag in the ring's shared record, so there is no failure to answer; the same holds
  // for the right-click switch below.
  ring_->state()->middle_click_enabled = enabled;
  return ok();
}

Status MacNativePlatform::set_cmd_right_click_enabled(bool enabled) {
  ring_->state()->cmd_right_click_enabled = enabled;
  return ok();
}

Status MacNativePlatform::reactivate_previous_app() {
  return ring_->reactivate_previous_app();
}

Status MacNativePlatform::start_docked_icon(const IconBounds& bounds) {
  return docked_surface_->start_docked_icon(bounds);
}

Status MacNativePlatform::restore_docked_icon() {
  return docked_surface_->restore_docked_icon();
}

Status MacNativePlatform::start_docked_nest(const IconBounds& from, const IconBounds& to) {
  return docked_surface_->start_docked_nest(from, to);
}

Status MacNativePlatform::start_docked_restore(const IconBounds& from, const IconBounds& to) {
  return docked_surface_->start_docked_restore(from, to);
}

void MacNativePlatform::cancel_docked_animation() {
  docked_surface_->cancel_animation();
}

Status MacNativePlatform::move_docked_icon(double x, double y) {
  return docked_surface_->move_during_drag(x, y);
}

// The status tells whether the drop was settled; with DockedIconSurface the resulting side and
// height arrive separately, as a DockedIconDragEnd event.
Status MacNativePlatform::finish_docked_icon_drag(double x, double y) {
  return docked_surface_->finish_drag(x, y);
}

Result<FrontmostApplication> MacNativePlatform::frontmost_app() {
  return ring_->frontmost_app();
}

bool MacNativePlatform::ring_hook_running() {
  return ring_->hook_running();
}

}  // namespace vessa::native::macos
