#pragma once

// The page events the application raises, in one list. Pages may listen for them but never
// raise one: the framework refuses a page's `emit` or `emit_to` of any of these names as it
// refuses its own events, so what a page hears under them came from the shell.

#include <array>
#include <string_view>

namespace vessa::app_config {

inline constexpr auto kRaisedPageEvents = std::to_array<std::string_view>({
    // The Choice Ring and its window.
    "ring:show",
    "ring:hide",
    "ring:dismiss",
    "ring:mouse-move",
    "ring:confirm",
    "ring:back",
    "ring:awaiting-main",
    "ring:readiness",
    "ring:main-ready",
    // The docked icon.
    "docked-icon:state",
    "docked-icon:drag-end",
    "docked-icon:animation-complete",
    // The windows and the machine, under the previous app's names.
    "electron:window-shown",
    "electron:pinnedStateChanged",
    "electron:accessibility-changed",
    "electron:onViewActivate",
    "electron:onViewDesactivate",
    "electron:reconnect-host-server-requested",
    "electron:reconnect-compute-requested",
    // Navigation the shell asks of the front.
    "navigation:onNavigateToZerka",
    "navigation:onNavigateToUrl",
    // The external-app socket.
    "externalApp:onOpenZerkaPanelRequest",
    "externalApp:onDisplayZerka",
    // The native services and the hosts.
    "hostServer:onReconnectRequested",
    "compute:onReconnectRequested",
    "service:recovered",
    "host-server:connected",
    "host-server:disconnected",
    // Runtime resources and host setup.
    "resources:runtime-progress",
    "resources:restart-required",
    "host-setup:restart-progress",
    // Notifications and hot keys.
    "notification:onReceive",
    "notification:onClear",
    "systemNotification:onClickNavigate",
    "hotKeys:subscribeToFooterUpdates",
    // Followed by the action's id.
    "hotKeys:action:",
});

// The entries above that name a family of events by its beginning: the name goes on with an id.
inline constexpr std::array<std::string_view, 1> kRaisedPageEventFamilies = {"hotKeys:action:"};

}  // namespace vessa::app_config
