#include "native/queue.hpp"

#include <cstdio>
#include <exception>

#include <fmt/format.h>

namespace vessa::native {

void NativeEventQueue::send(NativeEvent event) {
  base::MutexLock lock(mutex_);
  if (poisoned_ || stopped_) return;
  if (std::holds_alternative<events::MouseMove>(event)) {
    pending_move_ = std::move(event);
  } else {
    events_.push_back(std::move(event));
  }
  ready_.notify_one();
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
    if (pending_move_) return std::exchange(pending_move_, std::nullopt);
    if (stopped_) return std::nullopt;
    ready_.wait(lock.native());
  }
}

void NativeEventQueue::stop() {
  base::MutexLock lock(mutex_);
  stopped_ = true;
  events_.clear();
  pending_move_.reset();
  ready_.notify_all();
}

void NativeEventQueue::poison() {
  base::MutexLock lock(mutex_);
  poisoned_ = true;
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
