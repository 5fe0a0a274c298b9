#pragma once

// What the main page reports to the Choice Ring about itself: the state of the application page,
// whether its hub is ready, and the state of each item the ring may offer. The shell keeps the
// latest accepted report and forwards it to the ring page.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_writer.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"

namespace vessa::ring_readiness {

// A report as the main page sends it. The words are kept as texts: only `validate` restricts
// them to "loading", "ready" and "failed".
struct RingReadinessState {
  std::string app_status = "loading";
  bool hub_ready = false;
  // Item id → status.
  std::map<std::string, std::string> zerka_statuses;

  // "loading", not ready, no items: what stands before the first report.
  static RingReadinessState default_state() { return {}; }

  // The first failure, checked in this order:
  //   "choice ring readiness contains an invalid app status"
  //   "choice ring readiness contains too many zerkas"            (more than 1024 items)
  //   "choice ring readiness contains an invalid zerka id"        (an id of 0 or over 256 bytes)
  //   "choice ring readiness contains invalid status for {}"      (the item's id)
  [[nodiscard]] Status validate() const;

  // A copy whose hub counts as ready when the report says so or the hidden main renderer has
  // taken navigation over from the ring.
  [[nodiscard]] RingReadinessState effective_for_main_handoff(bool main_app_ready) const;

  bool operator==(const RingReadinessState&) const = default;
};

inline constexpr std::size_t kMaxZerkaStatuses = 1024;
inline constexpr std::size_t kMaxZerkaIdBytes = 256;

// {"appStatus", "hubReady", "zerkaStatuses"} in that order.
nlohmann::ordered_json to_json(const RingReadinessState& state);

// Appends the text of `to_json(state).dump()` to `out`, written straight from the record: the
// ring's show carries the whole report at every opening, and building its JSON value first costs
// more than writing it. Answers the writer's outcome: `not_utf8` when an id or a status is not
// UTF-8 (where the library's dump throws), which no report read from the page's JSON holds.
base::json::Written write_json(const RingReadinessState& state, base::json::TextBuffer& out);

// Reads a report: an object in which "appStatus" may be missing ("loading") and "hubReady" and
// "zerkaStatuses" must be present ("missing field `{}`"), other keys are ignored and a value of
// the wrong kind is a type error; or the array [appStatus, hubReady, zerkaStatuses]. With the
// page's own text of the value, a key written twice is refused ("duplicate field `{}`").
Result<RingReadinessState> read_ring_readiness(const nlohmann::json& value,
                                               std::optional<std::string_view> text = {});

inline constexpr std::string_view kRingReadinessStatePoisoned = "ring readiness state poisoned";

// The one kept readiness of the process, behind its own lock.
class SharedRingReadiness {
 public:
  using Guard = base::Poisonable<RingReadinessState>::Guard;

  // Fails with "ring readiness state poisoned" when an earlier holder ended by exception.
  Result<Guard> lock() { return state_.lock(kRingReadinessStatePoisoned); }

 private:
  base::Poisonable<RingReadinessState> state_;
};

}  // namespace vessa::ring_readiness
