// The bodies of the terminal attach commands: agent_attach (re-attach the
// agent's registered terminal, or prepare the agent and spawn a new one),
// agent_restart (throw the agent's tmux session away), agent_probe_session
// (is a remote agent's tmux session still there), split_terminal and
// capture_pane.
//
// Every body blocks (ssh, tmux, the store, the release wait): run it on the
// blocking pool, never an Asio thread. Locks: the agent's spawn guard, then
// the sessions mutex; the sessions mutex is held for one look-up, removal or
// insertion at a time (in a re-attach also across the resize), never across
// a program run; only the spawn guard spans a process.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "agents-plugin/agents/hosts/host_links/attach.hpp"

namespace agents_plugin {
class AppState;
}

namespace terminal_attach {

// The waits of an attach; tests scale them down.
struct AttachOptions {
  std::chrono::milliseconds release_wait{std::chrono::seconds(12)};  // the engine's release of the child
  host_links::MoshBudgets mosh{};
  std::chrono::milliseconds mosh_window{std::chrono::seconds(45)};  // the watchdog's window
};

// Errors are the reply's text: the attach facts' ("agent not found"),
// "agentOwnedElsewhere[:holder]", "ownershipUnavailable", the listing's, the
// preparation's, the mapped spawn error, "sessions mutex poisoned".
std::expected<void, std::string> agent_attach(const std::shared_ptr<agents_plugin::AppState>& state,
                                              std::string_view agent_id, std::uint16_t rows, std::uint16_t cols,
                                              const AttachOptions& options = {});

// Kills the agent's tmux session (a failure is logged), forgets its split
// ratio and drops its live terminal session.
std::expected<void, std::string> agent_restart(agents_plugin::AppState& state, std::string_view agent_id);

// "alive", "gone", "unreachable" or "reconnecting" (a probe of the agent
// already runs). Errors: "reconnect probe is only for remote agents", the
// probe's run error.
std::expected<std::string, std::string> agent_probe_session(agents_plugin::AppState& state,
                                                            std::string_view agent_id);

// "right" or "down", in exactly the agent's session. Errors: "unknown split
// direction \"x\" (expected 'right' or 'down')", "the agent's terminal
// session has ended: attach it again to split it", the split's outermost
// message.
std::expected<void, std::string> split_terminal(agents_plugin::AppState& state, std::string_view agent_id,
                                                std::string_view direction);

// The active pane's screen as tmux gives it. Errors: "agent not attached",
// the transport's, the capture's outermost message.
std::expected<std::string, std::string> capture_pane(agents_plugin::AppState& state, std::string_view agent_id);

}  // namespace terminal_attach
