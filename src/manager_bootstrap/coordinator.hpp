#pragma once

// One Premiere manager bootstrap attempt at a time, process-wide. The first caller leads: it
// takes the next generation and a new attempt id, runs its trigger step (which gets the request
// to the manager) and waits for the manager's answer through the control files. Callers arriving
// meanwhile join that attempt and receive its result. The coordinator's lock is held only for the
// bookkeeping, never during the trigger step, a file write or the wait.
//
// Every leader completes its flight, also when its trigger step throws (that counts as a failed
// preparation), so joined callers, whose wait has no time limit, always wake. A poisoned
// coordinator (its bookkeeping ended by exception) answers MANAGER_BOOTSTRAP_PROTOCOL_INVALID to
// everyone, those already waiting included.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/result.hpp"
#include "manager_bootstrap/control_files.hpp"
#include "manager_bootstrap/documents.hpp"

namespace vessa::manager_bootstrap {

using control_files::ManagerBootstrapPaths;
using control_files::ManagerBootstrapTimeouts;
using FlightResult = tl::expected<ManagerBootstrapStateV1, ManagerBootstrapFailure>;

// Gets the request to the manager: writes the trigger files (and, on the host setup path, closes
// and reopens Premiere around that write). Its error text decides only the failure kind.
using TriggerStep =
    std::function<Status(const ManagerBootstrapPaths& paths, const ManagerBootstrapRequestV1&)>;

struct Coordinated {
  ManagerBootstrapStateV1 state;  // status "ready", naming the expected version
  bool led_attempt = false;
};

// The waits of every attempt; the shell uses the defaults (10 s, 45 s, 100 ms).
ManagerBootstrapTimeouts timeouts();
void set_timeouts(ManagerBootstrapTimeouts timeouts);
class ScopedTimeouts {
 public:
  explicit ScopedTimeouts(ManagerBootstrapTimeouts replacement);
  ~ScopedTimeouts();
  ScopedTimeouts(const ScopedTimeouts&) = delete;
  ScopedTimeouts& operator=(const ScopedTimeouts&) = delete;

 private:
  ManagerBootstrapTimeouts saved_;
};

class ManagerBootstrapCoordinator {
 public:
  static constexpr std::size_t kKeptResults = 16;

  // One attempt, led or joined. Texts: "RESTART_PPRO_REQUIRED (MANAGER_VERSION_UNAVAILABLE)"
  // when PPRO_EXTENSION_VERSION is unset or not UTF-8 (nothing else happens), the protocol-invalid
  // text when no expected version can be derived, the generation counter is exhausted or the
  // coordinator is poisoned, else the attempt's failure text.
  Result<Coordinated> coordinate(const TriggerStep& trigger,
                                 const ManagerBootstrapTimeouts& timeouts);

  // Stores the attempt's result (keeping the 16 newest generations), ends the flight when it is
  // this attempt's and wakes every joined caller. The kind is the poisoned coordinator's.
  std::optional<ManagerBootstrapFailure> complete_flight(const ManagerBootstrapRequestV1& request,
                                                         FlightResult result);
  // The joined attempt's result (by generation) once stored; waits without a time limit.
  FlightResult wait_for_flight(const ManagerBootstrapRequestV1& joined);

  // Marks the bookkeeping unusable, as an exception inside it does, and wakes every waiter.
  void poison();

  // For observers: callers waiting for a joined attempt, the last generation handed out, the
  // generations whose results are kept.
  std::size_t waiting() const;
  std::uint64_t last_generation() const;
  std::vector<std::uint64_t> kept_generations() const;

 private:
  struct Flight {
    std::string attempt_id;
    std::uint64_t generation = 0;
  };
  // Runs `fn` under the lock; an exception poisons the coordinator and wakes the waiters.
  template <typename Fn>
  auto bookkeeping(Fn&& fn);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool poisoned_ = false;
  std::optional<Flight> current_flight_;
  std::uint64_t last_generation_ = 0;
  std::map<std::uint64_t, FlightResult> results_;
  std::size_t waiting_ = 0;
};

// The process-wide coordinator, made on first use.
ManagerBootstrapCoordinator& coordinator();

// An attempt on the process-wide coordinator with the process-wide time-outs.
Result<Coordinated> coordinate_ppro_manager_bootstrap(const TriggerStep& trigger);

// The trigger-only attempt of the page's restart command: the trigger files are written and
// Premiere is not relaunched.
Result<Coordinated> coordinate_ppro_manager_bootstrap_trigger_only();

}  // namespace vessa::manager_bootstrap
