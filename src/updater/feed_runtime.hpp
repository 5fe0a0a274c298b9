#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

// Which product's feed is read: this shell's own, or the previous Electron app's.
namespace vessa::updater {

enum class FeedRuntime { Vessa, Electron };

// The native target the macOS build reports, the same on every Mac.
inline constexpr std::string_view kNativeTarget = "macos-x64";

// "macos-x64" → "osx-x64", "macos-arm64" → "osx-arm64", "windows-x64" → "win-x64",
// "windows-arm64" → "win-arm64" (refused for Electron, which publishes no such package).
Result<std::string> feed_for_native_target(FeedRuntime runtime, std::string_view target);

// "vessa" for this shell; for Electron "win" for the Windows feeds and the feed name itself for
// the macOS ones.
Result<std::string> technical_channel(FeedRuntime runtime, std::string_view feed);

}  // namespace vessa::updater
