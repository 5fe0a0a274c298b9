#include "updater/cycle.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "updater/validation.hpp"

namespace vessa::updater::cycle {
namespace uf = update_framework;
namespace {

bool valid_app_key(std::string_view key) {
  return !key.empty() && key.size() <= 120 && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

}  // namespace

uf::FrameworkResult<CheckedCoreVelopackFeed> check_core_velopack_feed(
    std::string_view origin, std::string_view app_key, std::string_view feed, std::string channel,
    FeedRuntime runtime, std::optional<NetworkWaitSchedule> schedule, const FeedCheckSeams& seams) {
  auto parsed = validation::validate_core_api_origin(origin, false);
  if (!parsed) return uf::failure(uf::Error::plain(parsed.error()));
  if (!valid_app_key(app_key))
    return uf::failure(uf::Error::plain("Kestro Core updater app ID is invalid"));
  if (auto name = validation::validate_velopack_feed_name(feed); !name)
    return uf::failure(uf::Error::plain(name.error()));
  if (channel != "stable" && channel != "beta")
    return uf::failure(
        uf::Error::plain(fmt::format("unsupported Vessa release channel: {}", channel)));
  auto source = CoreHttpSource::with_timeouts_for_runtime(std::move(*parsed), std::string(app_key),
                                                          std::string(feed), channel, runtime);
  if (!source) return uf::failure(uf::Error::plain(source.error()));
  if (schedule) (*source)->set_network_wait_schedule(*schedule);
  if (seams.sleep) (*source)->set_sleep(seams.sleep);
  auto receipt = (*source)->receipt();
  auto technical = technical_channel(runtime, feed);
  if (!technical) return uf::failure(uf::Error::plain(technical.error()));
  uf::ManagerOptions options;
  options.explicit_channel = *technical;
  options.maximum_deltas_before_fallback = -1;
  options.allow_version_downgrade = true;
  auto manager = uf::UpdateManager::create(*source, options, seams.locator);
  if (!manager) return uf::failure(manager.error());
  auto check = (*manager)->check_for_updates();
  if (!check) return uf::failure(check.error());
  std::string release_id;
  {
    std::lock_guard lock(receipt->mutex);
    if (receipt->poisoned)
      return uf::failure(uf::Error::plain("Velopack feed receipt state poisoned"));
    if (!receipt->receipt)
      return uf::failure(
          uf::Error::plain("Velopack feed response did not establish a release identifier"));
    release_id = receipt->receipt->release_id;
  }
  return CheckedCoreVelopackFeed{std::move(*check), std::move(channel), std::move(release_id),
                                 std::move(*manager)};
}

}  // namespace vessa::updater::cycle
