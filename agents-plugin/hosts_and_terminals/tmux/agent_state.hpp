// The Claude state of the application's sessions as the hooks script leaves
// it in window options of the dedicated tmux server: read in bulk for every
// session of a machine, read for one session, cleared when the user
// acknowledges a badge or interrupts the agent. Every read runs within a
// deadline (kTmuxRunDeadline unless the caller passes less), so a hung tmux
// server or host fails the read instead of hanging its thread.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/session_state.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace tmux {

// One host's poll: its sessions, and whether ssh reported falling back off
// its shared control connection.
struct HostPoll {
  std::vector<SessionState> sessions;
  bool master_degraded = false;
};

// list-windows -a -F kSessionStateFormat: every session of the server with
// its state. A server that answers non-zero (none running) gives an empty
// list. Error: "invoke tmux list-windows: <cause>" (a time-out included).
std::expected<std::vector<SessionState>, std::string> list_sessions_with_state(
    const transport::Transport& box, std::chrono::milliseconds deadline = kTmuxRunDeadline);

// show-options -w -t =NAME: (the session's current window): its Claude state
// and whether background work runs. A non-zero exit gives the empty state.
// Error: "invoke tmux show-options -w: <cause>".
WindowStateRead read_window_state(const transport::Transport& box, std::string_view name,
                                  std::chrono::milliseconds deadline = kTmuxRunDeadline);

// Unsets "@vantory_claude_state" and "@vantory_claude_bg" of the session's
// window in one invocation (control). Best effort: a host ssh cannot reach
// (255) logs a WARN, a missing session a DEBUG, both succeed. Refuses a
// name without "vantory-". Error: "invoke tmux set-option -u (chained): <cause>".
std::expected<void, std::string> clear_session_state(const transport::Transport& box, std::string_view name);

// Clears the state (as clear_session_state) when it is "busy" and no
// background work holds it ("@vantory_claude_bg" not "1"); true when it did.
std::expected<bool, std::string> clear_state_if_busy(const transport::Transport& box, std::string_view name,
                                                     std::chrono::milliseconds deadline = kTmuxRunDeadline);

// The bounds of one host's poll.
struct HostPollBudget {
  std::chrono::milliseconds deadline{std::chrono::seconds(8)};
  std::chrono::milliseconds grace{std::chrono::seconds(1)};
};

// The listing of one remote host, run as the body of a thread of its own:
// the time it took and the host's sessions, or the error text ("tmux
// list-windows timed out or failed to start", "ssh transport failure
// reaching host (exit 255)"). Never fails its thread.
std::pair<std::chrono::steady_clock::duration, std::expected<HostPoll, std::string>> poll_host(
    const transport::Transport& box, HostPollBudget budget = {});

}  // namespace tmux
