/*
 * Maps a native target to its feed name, and a feed name to the package channel the feed is read
 * under. Both are pure lookups that return an error for an unknown name.
 */
#include "updater/feed_runtime.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace vessa::updater {
namespace {

// Shared by both runtimes; limits that hold for one of them belong in the function below.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kFeeds{{
    {"macos-x64", "osx-x64"},
    {"macos-arm64", "osx-arm64"},
    {"windows-x64", "win-x64"},
    {"windows-arm64", "win-arm64"},
}};

}  // namespace

Result<std::string> feed_for_native_target(FeedRuntime runtime, std::string_view target) {
  // Must come before the table lookup, which would otherwise find win-arm64 and accept it.
  if (runtime == FeedRuntime::Electron && target == "windows-arm64")
    return fail("Electron handover unavailable: no signed win-arm64 publication");
  for (const auto& [native, feed] : kFeeds)
    if (native == target) return std::string(feed);
  if (runtime == FeedRuntime::Vessa)
    return fail(fmt::format("unsupported Vessa Velopack target: {}", target));
  return fail(fmt::format("unsupported Electron Velopack target: {}", target));
}

Result<std::string> technical_channel(FeedRuntime runtime, std::string_view feed) {
  // The feed name is not checked for this runtime.
  if (runtime == FeedRuntime::Vessa) return std::string("vessa");
  if (feed == "osx-x64" || feed == "osx-arm64") return std::string(feed);
  // Both architectures share one channel, so the feed name is still needed to tell their packages
  // apart.
  if (feed == "win-x64" || feed == "win-arm64") return std::string("win");
  return fail(fmt::format("unsupported Electron Velopack feed: {}", feed));
}

}  // namespace vessa::updater
