// Its own unit: the X11 headers' macros (None, True, Status, ...) would
// break the units batched after it.
#include "app/platform/randr_monitors.hpp"

#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>

#include <algorithm>

namespace platform {

std::vector<api::Monitor> randr_monitors(GdkDisplay* display) {
  std::vector<api::Monitor> out;
  if (!GDK_IS_X11_DISPLAY(display)) return out;
  Display* x = gdk_x11_display_get_xdisplay(display);
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(x, DefaultRootWindow(x), True, &count);
  if (!monitors) return out;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    api::Monitor monitor;
    if (m.name != None) {
      if (char* name = XGetAtomName(x, m.name)) {
        monitor.name = name;
        XFree(name);
      }
    }
    monitor.size = {static_cast<std::uint32_t>(std::max(0, m.width)), static_cast<std::uint32_t>(std::max(0, m.height))};
    monitor.position = {m.x, m.y};
    GdkMonitor* at = gdk_display_get_monitor_at_point(display, m.x + m.width / 2, m.y + m.height / 2);
    monitor.scale = at ? gdk_monitor_get_scale_factor(at) : 1;
    out.push_back(std::move(monitor));
  }
  XRRFreeMonitors(monitors);
  return out;
}


}  // namespace platform
