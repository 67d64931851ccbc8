// Bringing a window to the front in the effective window mode: the one reveal
// that the setup's fail-safe, the page's shell_reveal_window and the plug-in
// use. In mode "normal" (every mode of a release build) it shows the window
// and gives it the keyboard focus.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/api/window.hpp"
#include "kit/window_mode.hpp"

namespace window_presence {

enum class Outcome : std::uint8_t { ShownFocused };

// "shownFocused".
std::string_view name(Outcome outcome);

// Shows `window`, then focuses it. A failed step logs "window.show failed
// err=<e>" or "window.focus failed err=<e>" and the reveal goes on: the
// outcome never depends on them. Any thread (the window carries each step to
// the main thread).
Outcome reveal(api::Window& window, window_mode::Mode mode);

}  // namespace window_presence
