#include "agents-plugin/hosts_and_terminals/tmux/session_state.hpp"

#include <algorithm>

namespace tmux {

bool session_attached(std::span<const SessionState> sessions, std::string_view name) {
  return std::any_of(sessions.begin(), sessions.end(),
                     [name](const SessionState& s) { return s.attached && s.name == name; });
}

}  // namespace tmux
