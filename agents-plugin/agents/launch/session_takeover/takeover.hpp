// Whether the interface may take an agent over from its terminal session
// now: the Claude state of the session's tmux window tells whether the
// terminal is still doing something.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "agents-plugin/hosts_and_terminals/tmux/session_state.hpp"

namespace gui {

// Why a take-over waits. The caller logs "gui.takeover_failed" for an
// error and "gui.takeover_deferred" for a reason, with the label as reason,
// and refuses with "tuiStillRunning" either way.
struct TakeoverDeferral {
  enum class Kind : std::uint8_t { error, reason };
  Kind kind = Kind::reason;
  std::string_view label;  // "stateUnreadable"; "attention", "background" or "busy"

  bool operator==(const TakeoverDeferral&) const = default;
};

// None when the terminal is idle (state empty or "done", no background
// work). A read failure gives the error "stateUnreadable"; "attention" the
// reason "attention"; empty or "done" with background work "background";
// any other state text, compared byte for byte, "busy".
std::optional<TakeoverDeferral> takeover_deferral(const tmux::WindowStateRead& window);

}  // namespace gui
