// What a state poll leaves behind: the Claude Code session ids and activity
// times the sessions report, stashed into the agent records (saved only when
// an id changed or an activity moved by an hour or more), and the release of
// this instance's claims on agents nothing drove for three polls in a row.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "agents-plugin/hosts_and_terminals/tmux/session_state.hpp"

namespace agents_plugin {
class AppState;
}

namespace state_poll {

struct StashLimits {
  std::chrono::seconds activity_step{3600};  // a stored lastActiveAt moves only by this much or more
  std::uint32_t undriven_polls = 3;          // a claim undriven this many polls in a row is released
};

// Blocks on the store's write lock and the engines' child queries; returns
// nothing, its outcomes are log lines. An empty list changes nothing.
void persist_polled_sessions(agents_plugin::AppState& state, const std::vector<tmux::SessionState>& sessions,
                             const StashLimits& limits = {});

}  // namespace state_poll
