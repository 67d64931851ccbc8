/*
 * Shows the window and then asks for the focus even when showing failed, so one call can log both
 * failures; neither the mode nor an error changes the outcome.
 */
#include "app/api/window_presence.hpp"

#include <string>

#include "kit/spawn_gate.hpp"

namespace window_presence {

std::string_view name(Outcome) { return "shownFocused"; }

Outcome reveal(api::Window& window, window_mode::Mode) {
  if (auto shown = window.show(); !shown) {
    spawn_gate::log_line("[vantory] WARN window.show failed err=" + shown.error());
  }
  if (auto focused = window.set_focus(); !focused) {
    spawn_gate::log_line("[vantory] WARN window.focus failed err=" + focused.error());
  }
  return Outcome::ShownFocused;
}

}  // namespace window_presence
