// The agent's companion shell as the page opens, prewarms and reattaches it:
// the pty "gui-shell:<agent>" attached to the agent's tmux session, built
// first when it is missing (open, prewarm) but never on a reattach.
//
// Every body blocks (tmux, ssh, the store) and runs on a blocking thread.
// Open and prewarm hold the agent's lifecycle lock shared and count a launch
// in flight; all three hold the spawn guard "gui-shell:<agent>" while they
// work, so one agent's shell commands run one after the other.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "agents-plugin/agents/hosts/shell_dock/app_dock.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

inline constexpr std::uint16_t kPrewarmRows = 24;
inline constexpr std::uint16_t kPrewarmColumns = 80;

// "gui-shell:" and the agent id.
std::string shell_pty_id(std::string_view agent_id);

// The pty session id; a live pty is answered at once. Errors: the snapshot's,
// the claim's, the thread check's, the target's, the slot's, the build's and
// the attach's texts, "sessions mutex poisoned".
std::expected<std::string, std::string> open_shell_blocking(AppShellDock& dock, agents_plugin::AppState& state,
                                                            std::string_view project_id, std::string_view agent_id,
                                                            std::uint16_t rows, std::uint16_t columns);

// Builds the agent's tmux session (24 × 80) unless it exists or the agent has
// no stored slot; the outcome is only logged.
void prewarm_shell_blocking(AppShellDock& dock, agents_plugin::AppState& state, std::string_view project_id,
                            std::string_view agent_id);

// Attaches a new pty to the agent's existing session. Errors: "shellEnded",
// "hostUnreachable", the snapshot's, target's, probe's and attach's texts.
std::expected<std::string, std::string> reattach_shell_blocking(const std::shared_ptr<agents_plugin::AppState>& state,
                                                                std::string_view project_id, std::string_view agent_id,
                                                                std::uint16_t rows, std::uint16_t columns);

// "[vantory] INFO gui.shell_reattached agent={} project={} remote={} outcome=attached took_ms={}".
void log_shell_reattached(std::string_view agent_id, std::string_view project_id, bool remote, std::int64_t took_ms);

}  // namespace gui
