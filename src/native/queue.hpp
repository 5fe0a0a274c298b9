#pragma once

// The native event path: a queue that keeps every discrete event in order and coalesces mouse
// moves into one pending slot, the handle through which the native side sends, and the body of
// the thread that delivers each event to the installed sink.

#include <condition_variable>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "base/sync.hpp"
#include "base/thread_annotations.hpp"
#include "native/events.hpp"

namespace vessa::native {

// Shared by the platform, the dispatcher thread, the ring state and the docked surface.
class NativeEventQueue {
 public:
  // Queues `event`: a MouseMove replaces the pending move, anything else is appended. Dropped
  // silently when the queue is stopped or its lock poisoned. Never blocks except on the lock.
  void send(NativeEvent event);
  // The same for a move, without building an event around it: the tap sends one for every mouse
  // move while the ring is open.
  void send(events::MouseMove move);
  // The next event to deliver: every queued event before the pending move, whatever the order
  // they were sent in. Blocks while there is none; absent once stopped and drained, or when the
  // lock is poisoned.
  std::optional<NativeEvent> pop();
  // Marks the queue stopped, discards what it holds and wakes every waiter; done also when the
  // lock is poisoned, because release must end the delivery thread either way.
  void stop();

  // Marks the lock poisoned as a holder that panicked would.
  void poison();

  // The queue while `locked` holds its lock.
  class Locked {
   public:
    // Queues `move` as `send` does. A `Locked` exists only inside `locked`, which holds the lock
    // the analysis cannot follow into `fn`.
    void send(events::MouseMove move) NO_THREAD_SAFETY_ANALYSIS { queue_.put_move(move); }

   private:
    friend class NativeEventQueue;
    explicit Locked(NativeEventQueue& queue) : queue_(queue) {}
    NativeEventQueue& queue_;
  };
  // Runs `fn(locked)` under the queue's lock and answers what it answers. State that changes with
  // every move it makes lives under this lock too (the ring's virtual cursor), so a mouse move in
  // the tap's input path takes one lock rather than two. `fn` must not call the queue itself.
  template <typename Fn>
  decltype(auto) locked(Fn&& fn) {
    base::MutexLock lock(mutex_);
    Locked handle(*this);
    return std::forward<Fn>(fn)(handle);
  }

  // Nothing waits for delivery and a consumer waits in `pop`: everything sent so far has been
  // handled.
  bool idle();
  bool stopped();

 private:
  void put_move(events::MouseMove move) REQUIRES(mutex_);
  void wake_one() REQUIRES(mutex_);

  base::Mutex mutex_;
  std::condition_variable ready_;
  std::deque<NativeEvent> events_ GUARDED_BY(mutex_);
  // Only the move itself: a plain copy of two numbers in the tap's input path, where assigning a
  // whole event would go through the variant's machinery.
  std::optional<events::MouseMove> pending_move_ GUARDED_BY(mutex_);
  bool stopped_ GUARDED_BY(mutex_) = false;
  bool poisoned_ GUARDED_BY(mutex_) = false;
  int waiting_ GUARDED_BY(mutex_) = 0;
};

// A cheap copyable handle to the queue; the only way to put an event in.
class NativeEventDispatcher {
 public:
  explicit NativeEventDispatcher(std::shared_ptr<NativeEventQueue> queue)
      : queue_(std::move(queue)) {}
  void send(NativeEvent event) const { queue_->send(std::move(event)); }
  void send(events::MouseMove move) const { queue_->send(move); }
  [[nodiscard]] const std::shared_ptr<NativeEventQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<NativeEventQueue> queue_;
};

// The slot of the one installed sink; held during every delivery.
using SinkSlot = base::Poisonable<std::optional<NativeEventSink>>;

inline constexpr std::string_view kSinkPoisoned = "native event sink poisoned";

// Installs `sink` in the slot, replacing the previous one; a poisoned slot drops it silently.
void install_sink(SinkSlot& slot, NativeEventSink sink);

// The body of "kestro-native-events": pops until the queue ends, delivering each event to the
// sink under the slot's lock; drops it when no sink is installed or the slot is poisoned. A sink
// that throws is reported as "[native] failed to deliver event: {}" and delivery goes on.
void native_event_dispatcher_thread(NativeEventQueue& queue, SinkSlot& slot);

}  // namespace vessa::native
