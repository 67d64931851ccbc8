// What the display the window tests run on shows, read back from X: where it
// shows exactly one colour, all of it as a PNG, and a program's windows.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace window_test {

// A box of the display, in its pixels.
struct ColourBox {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const ColourBox&, const ColourBox&) = default;
};

// The smallest box around every pixel of the display ($DISPLAY) that shows
// exactly this colour; none when no pixel does or the display does not open.
std::optional<ColourBox> colour_box_on_display(unsigned r, unsigned g, unsigned b);

// The whole display ($DISPLAY) as a PNG file's bytes; none when the display
// does not open. What a failed test's window looked like when the driver's
// own screenshot cannot be had (a page drawn without compositing).
std::optional<std::string> display_png();

// A top-level window the display shows: where, how large, and its title.
struct ShownWindow {
  int x = 0, y = 0, width = 0, height = 0;
  std::string title;
};

// The windows of process `pid` the display shows: mapped top-level windows
// whose _NET_WM_PID is `pid`.
std::vector<ShownWindow> shown_windows(pid_t pid);

}  // namespace window_test
