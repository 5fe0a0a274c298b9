#pragma once

#include <cstddef>
#include <string_view>

#include "base/strings.hpp"

// Small text rules the authority and the gates share when they read environment words and hosts.
namespace vessa::app_authority::text {

using base::ascii_iequals;
using base::trim;

}  // namespace vessa::app_authority::text
