#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/response_head.hpp"
#include "update_framework/types.hpp"

// The Core API's Velopack feed as the updater reads it: one strict document shape with exactly
// one checksummed full package, and the release identifier the response carries.
namespace vessa::updater::feed {

inline constexpr std::string_view kReleaseIdHeader = "X-Kestro-Velopack-Release-Id";

// {"Assets": [asset]} with the nine asset keys exactly, nothing after the document but white
// space. Shape failures are JSON errors; the rest are plain messages.
update_framework::FrameworkResult<update_framework::Feed> parse_velopack_feed(
    std::string_view body);

// The value of the one "X-Kestro-Velopack-Release-Id" header: 1 to 160 characters of A-Z, a-z,
// 0-9, ".", "_", "-", used as it is.
update_framework::FrameworkResult<std::string> release_id_from_headers(
    const std::vector<net::Header>& headers);

}  // namespace vessa::updater::feed
