/*
 * Turns native events into text: the word for an icon operation, and a one-line description of an
 * event that uses this word for finished animations.
 */
#include "native/events.hpp"

#include <fmt/format.h>

namespace vessa::native {

// Any value other than Nest reads as "restore", so a third operation would need its own case.
std::string_view wire_word(DockedIconOperation operation) {
  return operation == DockedIconOperation::Nest ? "nest" : "restore";
}

std::string describe(const NativeEvent& event) {
  // std::visit needs an overload for every alternative; an event type added to the variant without
  // one here does not compile.
  struct Describe {
    std::string operator()(const events::Activate& e) const {
      return fmt::format("Activate({}, {})", e.x, e.y);
    }
    std::string operator()(const events::MouseMove& e) const {
      return fmt::format("MouseMove({}, {})", e.x, e.y);
    }
    std::string operator()(const events::Confirm&) const { return "Confirm"; }
    std::string operator()(const events::Back&) const { return "Back"; }
    std::string operator()(const events::Dismiss&) const { return "Dismiss"; }
    std::string operator()(const events::SelfRecovery&) const { return "SelfRecovery"; }
    std::string operator()(const events::DockedIconDragEnd& e) const {
      return fmt::format("DockedIconDragEnd({}, {})", e.y_percent, e.is_left);
    }
    std::string operator()(const events::DockedIconAnimationFinished& e) const {
      // Without an error this gives "DockedIconAnimationFinished(nest, ok)".
      return fmt::format("DockedIconAnimationFinished({}, {})", wire_word(e.operation),
                         e.error.value_or("ok"));
    }
  };
  return std::visit(Describe{}, event);
}

}  // namespace vessa::native
