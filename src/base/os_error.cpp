#include "base/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace vessa::base {

std::string os_error(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error_number);
}

}  // namespace vessa::base
