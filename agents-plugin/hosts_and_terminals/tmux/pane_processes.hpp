// The operating-system processes behind the dedicated tmux server: the
// server itself, the shells of a session's panes, and the one Claude Code
// process under an agent's pane. Process ids 0 and 1 are never answered.
// Every tmux or ps run has a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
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

// The Claude Code processes ("claude" after the command's last "/") at most
// three generations below ROOT in a `ps -axo pid=,ppid=,comm=` table,
// ascending. A line whose pid or parent does not read as a 32-bit decimal
// (one optional "+"), or that has no command, is passed over.
std::vector<std::uint32_t> claude_pids_under(std::string_view table, std::uint32_t root);

// The answer of claude_under_pane.
struct ClaudeSingle {
  std::uint32_t pid = 0;
  bool operator==(const ClaudeSingle&) const = default;
};
struct ClaudeAbsent {
  bool operator==(const ClaudeAbsent&) const = default;
};
struct ClaudeSeveral {
  std::size_t count = 0;
  bool operator==(const ClaudeSeveral&) const = default;
};
using PaneClaude = std::variant<ClaudeSingle, ClaudeAbsent, ClaudeSeveral>;

// The Claude Code process under the pane whose own process is ROOT, from
// the box's process table (here within `local_deadline`, over the transport
// within 15 s). Errors: "invoke ps for the reaper's process table: <cause>",
// "ps -axo pid=,ppid=,comm= exited non-zero", "invoke ps over the transport
// for the reaper's process table: <cause>", "ps -axo pid=,ppid=,comm= exited
// non-zero over the transport".
std::expected<PaneClaude, std::string> claude_under_pane(const transport::Transport& box, std::uint32_t root,
                                                         std::chrono::milliseconds local_deadline = kTmuxRunDeadline);

// The text's first run of non-white-space characters (Unicode White_Space)
// after leading white space, and what follows it, starting with the white
// space after the token; none for an empty or blank text.
std::optional<std::pair<std::string_view, std::string_view>> split_token(std::string_view text);

// `ps -axo COLUMNS` on this computer within `deadline`: its exit status and
// output, or why it could not be run.
std::expected<subprocess::Captured, subprocess::CaptureError> local_ps(std::string_view columns,
                                                                       std::chrono::milliseconds deadline);

}  // namespace tmux
