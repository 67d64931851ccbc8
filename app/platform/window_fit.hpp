// Where a new window opens: its configured size fitted to the work area of
// the monitor it opens on. Without GTK; sizes and positions in GDK's
// logical pixels (a monitor of 2560x1600 at scale 2 has a work area of at
// most 1280x800), the unit of the configuration's width and height.
#pragma once

#include <optional>

namespace platform {

struct Area {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Area&) const = default;
};

struct Fit {
  int width = 0;
  int height = 0;
  bool clamped = false;     // the configured size did not fit
  std::optional<int> x;     // where to move the window: set when it was clamped
  std::optional<int> y;
  bool operator==(const Fit&) const = default;
};

// The configured `width` x `height` clamped to `workarea`, and centred in it
// when clamped. Without a work area (or an empty one) the size stays.
Fit fit_to_workarea(int width, int height, std::optional<Area> workarea);

}  // namespace platform
