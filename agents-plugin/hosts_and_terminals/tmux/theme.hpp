// The dedicated server kept in step with the light or dark theme (border
// colours, two theme variables in its global and session environments, idle
// shells nudged to redraw their prompts), and the width of the left pane of
// an agent's layout kept as a ratio of its window. Plain reads run within a
// deadline; writes under the control budget.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace tmux {

// "pane-border-style" and "pane-active-border-style" set globally to the
// theme's colour ("fg=#252525" dark, "fg=#e5e5e5" light). A server that is
// not running is logged (DEBUG) and passed over. Error: "invoke tmux
// set-option -g <option>: <cause>".
std::expected<void, std::string> set_pane_border_theme(const transport::Transport& box, bool dark);

// VANTORY_THEME ("dark"/"light") and COLORFGBG ("15;0"/"0;15"), in order.
std::array<std::pair<std::string_view, std::string_view>, 2> theme_env_pairs(bool dark);

// The theme pairs into the server's global environment and each of its
// "vantory-…" sessions, then idle hooked shells on this computer nudged
// (unless VANTORY_THEME_NUDGE is "0" or "false"). Only a run error of the
// global set-environment fails: "invoke tmux set-environment -g <name>: <cause>".
std::expected<void, std::string> set_theme_environment(const transport::Transport& box, bool dark,
                                                       std::chrono::milliseconds deadline = kTmuxRunDeadline);

// One pane of list-panes.
struct PaneGeometry {
  std::string id;
  std::uint16_t left = 0;
  std::uint16_t top = 0;
  std::uint16_t width = 0;
  std::uint16_t window_width = 0;
};

// The width of the session's top-left pane over its window's (local
// server); none for a window that is not split or reports no width, or when
// tmux refuses. Refuses a name without "vantory-". Error: "invoke tmux
// list-panes: <cause>".
std::expected<std::optional<float>, std::string> read_left_ratio(std::string_view name,
                                                                  std::chrono::milliseconds deadline = kTmuxRunDeadline);

// Whether the session's window on the local server is `cols` wide, asked
// until it is or `limit` has passed (false too when tmux does not know the
// session). A terminal's new size reaches tmux through its client (a
// SIGWINCH, then a message to the server), after the resize has returned.
bool await_window_width(std::string_view name, std::uint16_t cols, std::chrono::milliseconds limit);

// round(ratio × 100), kept within 10 to 90.
unsigned left_ratio_percent(float ratio);

// resize-pane -t NAME:^.{top-left} -x PERCENT%.
std::vector<std::string> resize_left_args(std::string_view name, unsigned percent);

// The top-left pane resized to the ratio (control); a failed resize is
// logged (WARN) and passed over. Error: only the refusal of a name without
// "vantory-".
std::expected<void, std::string> apply_left_ratio(const transport::Transport& box, std::string_view name, float ratio);

// After a terminal attach: the remembered ratio applied again and the
// attached clients refreshed. Here: the ratio, then `client` refreshed. On a
// host: one chained list-clients (with the resize) and one chained refresh of
// the clients listed. Failures are logged.
void reassert_ratio_and_refresh(const transport::Transport& box, std::string_view name, std::optional<float> ratio,
                                const std::optional<std::string>& client,
                                std::chrono::milliseconds deadline = kTmuxRunDeadline);

}  // namespace tmux
