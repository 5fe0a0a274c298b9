#pragma once

#include <string>

namespace vessa::base {

// The system error text: the platform's description of an error number followed by the number,
// "No such file or directory (os error 2)".
std::string os_error(int error_number);

}  // namespace vessa::base
