#pragma once

// Which Adobe host the user worked in most recently: Premiere Pro ("ppro") or After Effects
// ("aeft"). A watcher records every application activation the desktop announces; activations
// of other applications, the shell's own windows included, leave the list as it was. Nothing is
// stored: the list starts empty at every launch and outlives the watcher.
//
// Texts: "failed to start macOS focused-host watcher: {}", "macOS focused-host watcher did not
// start: {}".

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/sync.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "native/desktop/desktop.hpp"

namespace vessa::focused_host_mru {

enum class Host { ppro, aeft };
// "ppro" or "aeft".
std::string_view to_wire(Host host);

struct Entry {
  Host host = Host::ppro;
  // Milliseconds since the Unix epoch when the host was last seen in front, kept strictly
  // increasing from one observation to the next even when the clock is set back.
  std::uint64_t ts = 0;
};

// The list, most recent first: at most one entry per host, so at most two.
class State {
 public:
  using WallClock = std::function<base::time::SystemTime()>;
  explicit State(WallClock clock = base::time::now);

  // Records the host the identifier names (a bundle identifier or a process name, any case);
  // an empty or unknown identifier leaves the list unchanged.
  void observe_identifier(std::string_view identifier);
  // The list as compact JSON, e.g. [{"host":"aeft","ts":2},{"host":"ppro","ts":1}]; "[]" when
  // empty or when an update ended half-way (poisoned).
  std::string serialized();

 private:
  WallClock clock_;
  base::Poisonable<std::vector<Entry>> entries_;
};

// The one process-wide list, created empty on first use and never replaced.
std::shared_ptr<State> shared_state();
// The process-wide list as compact JSON; "[]" when it was never created.
std::string serialized();

namespace macos {

// Records the application now in front; nothing when none is or the desktop cannot tell.
void observe_frontmost_application(State& state, native::desktop::Desktop& desktop);

// The watcher thread "kestro-focused-host-mru-macos": observes every activation and records the
// application in front once at start. Releasing the handle stops the thread without waiting for
// it.
class Watcher {
 public:
  // Returns once the thread observes activations and has recorded the application in front.
  static Result<Watcher> start(std::shared_ptr<State> state,
                               std::shared_ptr<native::desktop::Desktop> desktop);

  Watcher(Watcher&&) noexcept = default;
  Watcher& operator=(Watcher&&) noexcept;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher();

  struct Stop;

 private:
  Watcher(std::shared_ptr<Stop> stop, base::JoinHandle<void> thread);
  void release();

  std::shared_ptr<Stop> stop_;
  base::JoinHandle<void> thread_;
};

}  // namespace macos

// The tracker: runs as long as the runtime exists, over the process-wide list.
class Runtime {
 public:
  static Result<Runtime> start(std::shared_ptr<native::desktop::Desktop> desktop);

 private:
  explicit Runtime(macos::Watcher watcher) : watcher_(std::move(watcher)) {}
  macos::Watcher watcher_;
};

}  // namespace vessa::focused_host_mru
