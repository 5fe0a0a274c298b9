#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "framework/assets.hpp"

namespace vessa::app_config {

// The built-in files of pages/, embedded when the shell is built, with each HTML page's
// inline-script hashes computed then.
std::span<const framework::Asset> pages();

// The default window icon: the pixels of the built-in "icon.png", 96 by 96, 8-bit RGBA, rows top
// to bottom (36,864 bytes).
struct Icon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string_view rgba;
};
Icon default_window_icon();

// The page script of a plug-in, keyed by the plug-in's name ("dialog", "deep-link", ...).
struct PluginScript {
  std::string_view plugin;
  std::string_view source;
};
// The plug-ins' page scripts (launch at login, deep link, dialog, global shortcut, notification),
// by plug-in name; the framework's core page interface is not among them.
std::span<const PluginScript> plugin_page_scripts();

}  // namespace vessa::app_config
