/*
 * Scales a GDK monitor's full and work rectangles by its whole scale factor into one record.
 */
#include "framework/gtk/monitors.hpp"

#include <algorithm>

namespace vessa::framework::gtk {

Monitor describe_monitor(GdkMonitor* monitor) {
  const int scale = std::max(gdk_monitor_get_scale_factor(monitor), 1);
  GdkRectangle whole{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &whole);
  gdk_monitor_get_workarea(monitor, &work);
  Monitor out;
  const char* model = gdk_monitor_get_model(monitor);
  out.name = model ? model : "";
  out.scale_factor = scale;
  out.x = whole.x * scale;
  out.y = whole.y * scale;
  // A negative size is clamped to 0 first, since the unsigned cast would turn it into a huge
  // number. A width of 1920 at scale 2 gives 3840.
  out.width = static_cast<std::uint32_t>(std::max(whole.width, 0) * scale);
  out.height = static_cast<std::uint32_t>(std::max(whole.height, 0) * scale);
  out.work_x = static_cast<double>(work.x) * scale;
  out.work_y = static_cast<double>(work.y) * scale;
  out.work_width = static_cast<double>(work.width) * scale;
  out.work_height = static_cast<double>(work.height) * scale;
  return out;
}

}  // namespace vessa::framework::gtk
