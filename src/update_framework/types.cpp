/*
 * Builds the display text of an error by putting a prefix for its kind before the message; the
 * last return covers a value outside the enumerators.
 */
#include "update_framework/types.hpp"

#include <fmt/format.h>

namespace vessa::update_framework {

std::string Error::display() const {
  switch (kind) {
    case ErrorKind::message:
      return message;
    case ErrorKind::io:
      return fmt::format("IO error: {}", message);
    case ErrorKind::json:
      return fmt::format("JSON error: {}", message);
    case ErrorKind::not_installed:
      return fmt::format("This application is not installed: {}", message);
  }
  return message;
}

}  // namespace vessa::update_framework
