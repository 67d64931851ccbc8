// The bridge thread: keeps the state poll and the marker bridge going while
// the page does not poll, so the hooks' session ids are kept, activity is
// stamped and undriven claims are released. It polls only while some agent
// has a terminal session (here or on a host), stays quiet while the page
// polled within the last 10 s, and sleeps 5 s after a tick that had markers
// due, else 30 s.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "agents-plugin/agents/hosts/state_poll/poll.hpp"
#include "agents-plugin/agents/hosts/state_poll/tarnhook.hpp"

namespace agents_plugin {
class AppState;
}

namespace state_poll {

struct BridgeRhythm {
  std::chrono::milliseconds busy{std::chrono::seconds(5)};   // after a tick with markers due, or while the page polls
  std::chrono::milliseconds quiet{std::chrono::seconds(30)}; // otherwise
  std::chrono::milliseconds ui_window{std::chrono::seconds(10)};  // the page polled within this: stay quiet
  PollOptions poll{};
  tarnhook::TickOptions tick{};
};

// Whether the workspace has an agent with a terminal session to poll.
bool has_terminal_session(const workspace::Workspace& workspace);

// The thread's body; returns once `stop` is requested.
void run_tarnhook_bridge(agents_plugin::AppState& state, std::stop_token stop, const BridgeRhythm& rhythm = {});

}  // namespace state_poll
