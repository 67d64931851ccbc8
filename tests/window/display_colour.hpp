// What the display the window tests run on shows, read back from X: where it
// shows exactly one colour, and all of it as a PNG.
#pragma once

#include <optional>
#include <string>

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

}  // namespace window_test
