#pragma once

// Assignment mode of the Choice Ring: the main page opens the ring so that the user puts one
// item's instant action into a cell, and afterwards the main window goes back to an item. The
// assignment is checked, kept for the one session it opens, and limits what the ring page may do
// meanwhile.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/sync.hpp"

namespace vessa::choice_ring::assignment {

struct RingAssignmentInstantAction {
  std::string zerka_id;
  std::string instant_action_id;
  std::string label;
  std::string icon;  // may be empty
  bool operator==(const RingAssignmentInstantAction&) const = default;
};

struct RingAssignmentReturnTo {
  std::string zerka_id;
  bool operator==(const RingAssignmentReturnTo&) const = default;
};

struct RingAssignment {
  RingAssignmentInstantAction instant_action;
  RingAssignmentReturnTo return_to;
  bool operator==(const RingAssignment&) const = default;
};

// {"instantAction": {"zerkaId", "instantActionId", "label", "icon"}, "returnTo": {"zerkaId"}},
// keys in that order; the icon is written also when empty.
nlohmann::ordered_json to_json(const RingAssignment& assignment);

// Reads the page's assignment. Each record is an object holding exactly its keys, all of them
// (the icon too), or the array of its values in key order (4, 1 and 2 elements); texts are taken
// as written. The JSON reader's texts: "missing field `{}`", "unknown field `{}`, expected ...",
// "invalid type: ..., expected ...", "invalid length {}, expected ...", and with the page's own
// text of the value "duplicate field `{}`".
Result<RingAssignment> read_ring_assignment(const nlohmann::json& value,
                                            std::optional<std::string_view> text = {});

inline constexpr std::size_t kMaxPayloadBytes = 8192;

// A required text of the assignment: "ring assignment {} must not be empty" when nothing but
// Unicode white space remains after trimming, "ring assignment {} is invalid" when longer than
// `limit` bytes or holding a control character (U+0000–U+001F, U+007F–U+009F). Length and
// characters are judged on the text as given.
Status validate_required_text(std::string_view field, std::string_view text, std::size_t limit);
// The icon: "ring assignment {} is invalid" over 4096 bytes or with a control character; empty
// passes.
Status validate_optional_text(std::string_view field, std::string_view text);

// What opening the ring for an assignment checks before anything else, first failure answered:
// the compact JSON above 8192 bytes ("ring assignment payload is too large"; "could not validate
// ring assignment: {}" when it cannot be written), then each text in the order of the record.
Status validate_ring_assignment(const RingAssignment& assignment);

// What the ring page may do while an assignment is current: only "dismissed", "assignment-done"
// and "assignment-cancelled" ("renderer action is not allowed while assigning to the ring");
// without one, the two assignment actions are refused ("choice ring has no active assignment").
// Names are exact.
Status validate_renderer_action(bool has_assignment, std::string_view action);

inline constexpr std::string_view kRingAssignmentStatePoisoned = "ring assignment state poisoned";

// The assignment of the open session: at most one, none at start. Every opening replaces it.
class RingAssignmentState {
 public:
  struct Slot {
    std::optional<RingAssignment> held;
    void replace(std::optional<RingAssignment> assignment) { held = std::move(assignment); }
    std::optional<RingAssignment> current() const { return held; }
    void clear() { held.reset(); }
  };
  using Guard = base::Poisonable<Slot>::Guard;

  // Fails with "ring assignment state poisoned" when an earlier holder ended by exception.
  Result<Guard> lock() { return slot_.lock(kRingAssignmentStatePoisoned); }
  // For the release, which clears the slot whatever happened before.
  Guard lock_ignoring_poison() { return slot_.lock_ignoring_poison(); }

 private:
  base::Poisonable<Slot> slot_;
};

}  // namespace vessa::choice_ring::assignment
