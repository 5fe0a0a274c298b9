#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace vessa::base {

// The absolute path of the running program, as the kernel knows it; fails with the system error
// text when it cannot be read.
Result<std::filesystem::path> executable_path();

}  // namespace vessa::base
