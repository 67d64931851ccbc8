// The operating-system processes behind the dedicated tmux server: the
// server itself and the shells of a session's panes. Process ids 0 and 1
// are never answered. Every tmux or ps run has a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "kit/capture.hpp"

namespace tmux {

// The pid of the local server (display-message -p #{pid}); none when no
// server answers or it prints no pid above 1. Never logs.
std::optional<std::uint32_t> server_pid(std::chrono::milliseconds deadline = kTmuxRunDeadline);

// The pane pids of every window of the session (list-panes -s -t NAME, NAME
// as given), in tmux's order; empty when tmux fails or there is no session.
std::vector<std::uint32_t> session_pane_pids(const transport::Transport& box, std::string_view name,
                                             std::chrono::milliseconds deadline = kTmuxRunDeadline);

// `ps -axo COLUMNS` on this computer within `deadline`: its exit status and
// output, or why it could not be run.
std::expected<subprocess::Captured, subprocess::CaptureError> local_ps(std::string_view columns,
                                                                       std::chrono::milliseconds deadline);

}  // namespace tmux
