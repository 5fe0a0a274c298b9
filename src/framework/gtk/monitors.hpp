#pragma once

// Monitors as GDK reports them, turned into the framework's record; GTK thread only.

#include <gdk/gdk.h>

#include "framework/types.hpp"

namespace vessa::framework::gtk {

// GDK gives rectangles in logical pixels with a whole scale factor; the record is physical.
Monitor describe_monitor(GdkMonitor* monitor);

}  // namespace vessa::framework::gtk
