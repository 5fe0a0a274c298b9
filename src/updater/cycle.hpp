#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "update_framework/manager.hpp"
#include "updater/feed_runtime.hpp"
#include "updater/http_source.hpp"

// One update check: the blocking feed check, and the cycle that runs it, downloads a verified
// full package with progress and reserves it.
namespace vessa::updater::cycle {

struct CheckedCoreVelopackFeed {
  update_framework::UpdateCheck check;
  std::string channel;
  std::string release_id;
  std::shared_ptr<update_framework::UpdateManager> manager;
};

// Test seams of the feed check: where the installed application is, and how the network wait
// sleeps. Production passes none.
struct FeedCheckSeams {
  std::optional<update_framework::Locator> locator;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// Blocking: validates its inputs, builds the Core feed source and the manager over it (explicit
// technical channel, no delta limit, downgrades allowed), lets the framework check and requires
// the release identifier the feed response established.
update_framework::FrameworkResult<CheckedCoreVelopackFeed> check_core_velopack_feed(
    std::string_view origin, std::string_view app_key, std::string_view feed, std::string channel,
    FeedRuntime runtime, std::optional<NetworkWaitSchedule> schedule,
    const FeedCheckSeams& seams = {});

}  // namespace vessa::updater::cycle
