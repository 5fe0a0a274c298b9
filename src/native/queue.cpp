/*
 * Carries native events from the threads that send them to the one sink. Senders append to a
 * deque, or overwrite a single pending mouse move, under one mutex. The dispatcher thread takes
 * events out through pop and hands them to the sink while holding the slot's lock. Stopping the
 * queue makes pop return nothing, which ends that thread's loop.
 */
#include "native/queue.hpp"

#include <cstdio>
#include <exception>

#include <fmt/format.h>

namespace vessa::native {

void NativeEventQueue::send(NativeEvent event) {
  // A move wrapped in the variant goes to the pending slot too, so the deque never holds one.
  if (const auto* move = std::get_if<events::MouseMove>(&event)) {
    send(*move);
    return;
  }
  base::MutexLock lock(mutex_);
  if (poisoned_ || stopped_) return;
  events_.push_back(std::move(event));
  wake_one();
}

void NativeEventQueue::send(events::MouseMove move) {
  base::MutexLock lock(mutex_);
  put_move(move);
}

void NativeEventQueue::put_move(events::MouseMove move) {
  if (poisoned_ || stopped_) return;
  pending_move_ = move;
  wake_one();
}

void NativeEventQueue::wake_one() {
  // A waiter counts itself under this lock before it waits, so none is missed; skipping the call
  // keeps a send in the tap's input path short.
  if (waiting_ > 0) ready_.notify_one();
}

std::optional<NativeEvent> NativeEventQueue::pop() {
  base::MutexLock lock(mutex_);
  for (;;) {
    if (poisoned_) return std::nullopt;
    if (!events_.empty()) {
      NativeEvent event = std::move(events_.front());
      events_.pop_front();
      return event;
    }
    // The exchange empties the slot, so one move is delivered once.
    if (pending_move_) return NativeEvent(*std::exchange(pending_move_, std::nullopt));
    if (stopped_) return std::nullopt;
    ++waiting_;
    // The wait releases the lock; after waking, the loop tests every condition again, which also
    // covers spurious wake-ups.
    ready_.wait(lock.native());
    --waiting_;
  }
}

void NativeEventQueue::stop() {
  base::MutexLock lock(mutex_);
  stopped_ = true;
  // Cleared under the same lock that sets the flag, so pop finds nothing left to deliver.
  events_.clear();
  pending_move_.reset();
  ready_.notify_all();
}

void NativeEventQueue::poison() {
  base::MutexLock lock(mutex_);
  poisoned_ = true;
}

bool NativeEventQueue::idle() {
  base::MutexLock lock(mutex_);
  return events_.empty() && !pending_move_ && waiting_ > 0;
}

bool NativeEventQueue::stopped() {
  base::MutexLock lock(mutex_);
  return stopped_;
}

void install_sink(SinkSlot& slot, NativeEventSink sink) {
  auto guard = slot.lock(kSinkPoisoned);
  if (!guard) return;
  **guard = std::move(sink);
}

void native_event_dispatcher_thread(NativeEventQueue& queue, SinkSlot& slot) {
  while (auto event = queue.pop()) {
    auto guard = slot.lock(kSinkPoisoned);
    if (!guard || !**guard) continue;
    // One failed delivery must not end native input for the rest of the process.
    try {
      (***guard)(std::move(*event));
    } catch (...) {
      std::fputs(
          fmt::format("[native] failed to deliver event: {}\n", base::current_panic_text()).c_str(),
          stderr);
    }
  }
}

}  // namespace vessa::native
