#pragma once

#include <span>

#include "framework/assets.hpp"

namespace vessa::app_config {

// The built-in files of pages/, embedded when the shell is built, with each HTML page's
// inline-script hashes computed then.
std::span<const framework::Asset> pages();

}  // namespace vessa::app_config
