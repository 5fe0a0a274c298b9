#pragma once

// Navigation that starts in the Choice Ring is carried out by the main page. Until the hidden main
// renderer says it can take navigation over, a navigation the ring asks for waits here (at most
// one, the newest) and goes out when the main page declares itself ready.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/sync.hpp"

namespace vessa::choice_ring {

inline constexpr std::string_view kNavigationHandoffStatePoisoned =
    "navigation handoff state poisoned";

class NavigationHandoffState {
 public:
  // A navigation taken out for sending, with the mark that tells whether a newer one was parked
  // while it was away.
  struct Taken {
    std::optional<nlohmann::json> navigation;
    std::uint64_t parked_mark = 0;
  };

  struct Slot {
    // The main page has taken navigation over from the ring; cleared when it starts loading.
    bool main_ready = false;

    // Parks a "navigation:onNavigateToZerka" payload in place of an older one.
    void park(nlohmann::json navigation) {
      parked_ = std::move(navigation);
      ++parks_;
    }
    [[nodiscard]] const std::optional<nlohmann::json>& parked() const { return parked_; }
    // Empties the slot.
    Taken take() {
      Taken out{std::move(parked_), parks_};
      parked_.reset();
      return out;
    }
    // A navigation whose sending failed goes back, unless a newer one was parked meanwhile: the
    // newer choice wins.
    void put_back(Taken taken) {
      if (taken.navigation && parks_ == taken.parked_mark && !parked_)
        parked_ = std::move(taken.navigation);
    }

   private:
    std::optional<nlohmann::json> parked_;
    std::uint64_t parks_ = 0;
  };
  using Guard = base::Poisonable<Slot>::Guard;

  // Fails with "navigation handoff state poisoned" when an earlier holder ended by exception.
  Result<Guard> lock() { return slot_.lock(kNavigationHandoffStatePoisoned); }

 private:
  base::Poisonable<Slot> slot_;
};

}  // namespace vessa::choice_ring
