#include "tests/window/display_colour.hpp"

#include <algorithm>

// Xlib last: its macros (None, Bool, Status) would meet the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace window_test {

std::optional<ColourBox> colour_box_on_display(unsigned r, unsigned g, unsigned b) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  const ::Window root = DefaultRootWindow(d);
  XWindowAttributes attrs;
  XGetWindowAttributes(d, root, &attrs);
  XImage* image = XGetImage(d, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  std::optional<ColourBox> box;
  if (image) {
    int x0 = attrs.width, y0 = attrs.height, x1 = -1, y1 = -1;
    for (int y = 0; y < attrs.height; ++y) {
      for (int x = 0; x < attrs.width; ++x) {
        const unsigned long px = XGetPixel(image, x, y);
        if (((px >> 16) & 0xff) == r && ((px >> 8) & 0xff) == g && (px & 0xff) == b) {
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
      }
    }
    if (x1 >= 0) box = ColourBox{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
    XDestroyImage(image);
  }
  XCloseDisplay(d);
  return box;
}

}  // namespace window_test
