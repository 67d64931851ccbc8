// What the display the window tests run on shows, read back from X: where it
// shows exactly one colour.
#pragma once

#include <optional>

namespace window_test {

// A box of the display, in its pixels.
struct ColourBox {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const ColourBox&, const ColourBox&) = default;
};

// The smallest box around every pixel of the display ($DISPLAY) that shows
// exactly this colour; none when no pixel does or the display does not open.
std::optional<ColourBox> colour_box_on_display(unsigned r, unsigned g, unsigned b);

}  // namespace window_test
