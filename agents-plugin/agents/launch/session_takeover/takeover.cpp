#include "agents-plugin/agents/launch/session_takeover/takeover.hpp"

namespace gui {

std::optional<TakeoverDeferral> takeover_deferral(const tmux::WindowStateRead& window) {
  using K = TakeoverDeferral::Kind;
  if (!window) return TakeoverDeferral{K::error, "stateUnreadable"};
  const std::string_view state = window->state;
  if (state == "attention") return TakeoverDeferral{K::reason, "attention"};
  if (state.empty() || state == "done") {
    if (window->background_running) return TakeoverDeferral{K::reason, "background"};
    return std::nullopt;
  }
  // An unexpected value counts as busy: the terminal may be doing something.
  return TakeoverDeferral{K::reason, "busy"};
}

}  // namespace gui
