/*
 * Keeps a most-recent-first list of the host applications that came to the front, one entry per
 * host, and renders it as JSON. A watcher thread registers an activation observer, records a host
 * already in front, reports readiness to its starter and sleeps until told to stop. The observer
 * and the first check feed one process-wide state, created when first requested; rendering before
 * that gives an empty list.
 */
#include "focused_host_mru/focused_host_mru.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/thread_annotations.hpp"

namespace vessa::focused_host_mru {
namespace {

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [text](std::string_view prefix) { return text.starts_with(prefix); });
}

// Matching is by prefix after lowering ASCII letters only, so "Adobe Premiere Pro 2024" gives
// ppro. Anything else gives no host.
std::optional<Host> classify(std::string_view identifier) {
  std::string lowered(identifier);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (starts_with_any(lowered, {"com.adobe.premierepro", "adobe premiere pro"})) return Host::ppro;
  if (starts_with_any(lowered, {"com.adobe.aftereffects", "afterfx"})) return Host::aeft;
  return std::nullopt;
}

// Milliseconds since the Unix epoch; none before the epoch.
std::optional<std::uint64_t> epoch_millis(base::time::SystemTime time) {
  auto since = time.time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The mutex guards only the pointer; the state's entries have their own lock.
struct StateHolder {
  base::Mutex mutex;
  std::shared_ptr<State> state GUARDED_BY(mutex);
};

StateHolder& holder() {
  static StateHolder instance;
  return instance;
}

constexpr std::string_view kPoisoned = "focused host state poisoned";

// A one-message hand-over from the watcher thread to its starter. The thread ending without
// sending closes it.
struct ReadySignal {
  base::Mutex mutex;
  std::condition_variable changed;
  std::optional<Status> sent GUARDED_BY(mutex);
  bool closed GUARDED_BY(mutex) = false;

  void send(Status status) {
    base::MutexLock lock(mutex);
    // The first status wins; a later one is dropped.
    if (!sent) sent = std::move(status);
    changed.notify_all();
  }
  void close() {
    base::MutexLock lock(mutex);
    closed = true;
    changed.notify_all();
  }
  Status wait() {
    base::MutexLock lock(mutex);
    // The predicate is tested before sleeping, so a status sent before the starter gets here is
    // not missed.
    changed.wait(lock.native(),
                 [this]() NO_THREAD_SAFETY_ANALYSIS { return sent.has_value() || closed; });
    // Tested before the closed case: a thread that fails sends its error and then closes, so both
    // may be set by now, and the error must reach the starter.
    if (sent) return std::move(*sent);
    return fail("receiving on a closed channel");
  }
};

}  // namespace

std::string_view to_wire(Host host) {
  return host == Host::ppro ? "ppro" : "aeft";
}

State::State(WallClock clock) : clock_(std::move(clock)) {}

// An identifier that is no known host leaves the list alone, so switching to another application
// keeps the last host in first place. A poisoned lock drops the observation.
void State::observe_identifier(std::string_view identifier) {
  if (identifier.empty()) return;
  auto host = classify(identifier);
  if (!host) return;
  auto entries = entries_.lock(kPoisoned);
  if (!entries) return;
  std::vector<Entry>& list = **entries;
  // Each new timestamp must exceed the newest one even if the clock stands still or steps back:
  // with 1000 in front and a clock at 900, the new entry gets 1001. At the largest value it stays
  // there instead of wrapping to 0.
  std::uint64_t floor = 1;
  if (!list.empty()) {
    floor = list.front().ts == std::numeric_limits<std::uint64_t>::max() ? list.front().ts
                                                                         : list.front().ts + 1;
  }
  auto now = epoch_millis(clock_());
  std::uint64_t ts = now && *now >= floor ? *now : floor;
  // Removing the host's old entry turns a repeat into a move to the front: [ppro, aeft] becomes
  // [aeft, ppro] when aeft is seen. The floor was read earlier, so it also counts an entry erased
  // here.
  std::erase_if(list, [&](const Entry& entry) { return entry.host == *host; });
  list.insert(list.begin(), Entry{*host, ts});
  if (list.size() > 2) list.resize(2);
}

std::string State::serialized() {
  auto entries = entries_.lock(kPoisoned);
  if (!entries) return "[]";
  std::string text;
  text.reserve(128);
  text += '[';
  for (const Entry& entry : **entries) {
    if (text.size() > 1) text += ',';
    fmt::format_to(std::back_inserter(text), R"({{"host":"{}","ts":{}}})", to_wire(entry.host),
                   entry.ts);
  }
  text += ']';
  return text;
}

std::shared_ptr<State> shared_state() {
  StateHolder& h = holder();
  base::MutexLock lock(h.mutex);
  if (!h.state) h.state = std::make_shared<State>();
  return h.state;
}

// Does not create the state, and copies the pointer so that rendering runs outside the holder's
// lock.
std::string serialized() {
  std::shared_ptr<State> state;
  {
    StateHolder& h = holder();
    base::MutexLock lock(h.mutex);
    state = h.state;
  }
  return state ? state->serialized() : "[]";
}

namespace macos {

void observe_frontmost_application(State& state, native::desktop::Desktop& desktop) {
  auto front = desktop.frontmost_application();
  if (!front || !*front) return;
  state.observe_identifier((*front)->bundle_identifier);
}

// Shared by the watcher and its thread, because the detached thread may still use it after the
// watcher is gone.
struct Watcher::Stop {
  base::Mutex mutex;
  std::condition_variable changed;
  bool stopped GUARDED_BY(mutex) = false;
};

Watcher::Watcher(std::shared_ptr<Stop> stop, base::JoinHandle<void> thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

Watcher& Watcher::operator=(Watcher&& other) noexcept {
  if (this != &other) {
    // The thread watched so far must be told to stop before its handle is replaced, or it would
    // sleep on with its observer registered.
    release();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Watcher::~Watcher() {
  release();
}

void Watcher::release() {
  // Empty after a move or an earlier release, which makes a second call harmless.
  if (!stop_) return;
  {
    // Setting the flag under the mutex keeps the change from falling between the thread's test of
    // it and its sleep, where the wake-up would be lost.
    base::MutexLock lock(stop_->mutex);
    stop_->stopped = true;
  }
  stop_->changed.notify_all();
  stop_.reset();
  // The thread removes its observer by itself; nobody waits for it.
  thread_.detach();
}

namespace {

void watch(const std::shared_ptr<State>& state,
           const std::shared_ptr<native::desktop::Desktop>& desktop, Watcher::Stop& stop,
           ReadySignal& ready) {
  // Wakes the starter even when the thread leaves without sending a status; after a status was
  // sent, closing changes nothing for it.
  struct CloseOnExit {
    ReadySignal& signal;
    ~CloseOnExit() { signal.close(); }
  } close_on_exit{ready};
  // Registered before the first look at the front application, so an activation between the two
  // steps is not lost. Seeing the same host twice merely renews its entry.
  auto observer =
      desktop->observe_activations([state, desktop](const native::desktop::RunningApplication&) {
        // The notice names the application; the one in front is asked for, as at start.
        observe_frontmost_application(*state, *desktop);
      });
  if (!observer) {
    ready.send(fail(observer.error()));
    return;
  }
  // A host already in front at start-up counts as focused.
  observe_frontmost_application(*state, *desktop);
  ready.send(ok());
  base::MutexLock lock(stop.mutex);
  stop.changed.wait(lock.native(), [&]() NO_THREAD_SAFETY_ANALYSIS { return stop.stopped; });
  // The observer is removed without holding the stop mutex.
  lock.unlock();
  observer->reset();  // removes the observer
}

}  // namespace

Result<Watcher> Watcher::start(std::shared_ptr<State> state,
                               std::shared_ptr<native::desktop::Desktop> desktop) {
  auto stop = std::make_shared<Stop>();
  // Shared ownership, because the thread closes the signal when it exits, which on success is
  // after this function has returned.
  auto ready = std::make_shared<ReadySignal>();
  auto thread =
      base::spawn_thread(base::ThreadOptions{"kestro-focused-host-mru-macos", std::nullopt},
                         [state = std::move(state), desktop = std::move(desktop), stop, ready] {
                           watch(state, desktop, *stop, *ready);
                         });
  if (!thread) {
    return fail(fmt::format("failed to start macOS focused-host watcher: {}", thread.error()));
  }
  if (auto started = ready->wait(); !started) {
    (void)thread->join();  // it has ended or is ending: it never reached its wait
    return fail(fmt::format("macOS focused-host watcher did not start: {}", started.error()));
  }
  return Watcher(std::move(stop), std::move(*thread));
}

}  // namespace macos

// Watches into the shared state, so what the thread records is what the free rendering function
// returns.
Result<Runtime> Runtime::start(std::shared_ptr<native::desktop::Desktop> desktop) {
  auto watcher = macos::Watcher::start(shared_state(), std::move(desktop));
  if (!watcher) return fail(watcher.error());
  return Runtime(std::move(*watcher));
}

}  // namespace vessa::focused_host_mru
