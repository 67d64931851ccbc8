// What the application knows of its dedicated tmux server's sessions, as
// values: the state of a session and the Claude state of its window (the
// options the Claude Code hook script sets). Nothing here runs tmux.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tmux {

// One session, as listed with its state: the Claude options of its windows
// merged (see parse_session_states).
struct SessionState {
  std::string name{};                       // always "vantory-…"
  std::string state{};                      // "@vantory_claude_state", trimmed; may be empty
  bool bg_running = false;                  // "@vantory_claude_bg_running" is "1"
  std::optional<std::int64_t> activity{};   // session_activity, seconds since the epoch
  bool attached = false;                    // tmux reports a client attached to it
  bool monitor = false;                     // "@vantory_claude_monitor" is "1"
  std::optional<std::string> session_id{};  // "@vantory_claude_session_id", absent when empty
  bool operator==(const SessionState&) const = default;
};

// The list-windows -a format whose lines parse_session_states reads.
inline constexpr std::string_view kSessionStateFormat =
    "#{session_name} #{@vantory_claude_state} #{@vantory_claude_bg_running} #{session_activity} "
    "#{session_attached} #{@vantory_claude_monitor} #{@vantory_claude_session_id}";

// The application's sessions ("vantory-…") of a kSessionStateFormat listing,
// one record per session in order of first appearance; the windows of one
// session merge (latest activity, first non-empty state and id, flags OR-ed).
std::vector<SessionState> parse_session_states(std::string_view bytes);

// The value of OPTION in show-options output: the rest of the first line
// whose text before its first blank is OPTION, trimmed (quotes kept); empty
// when there is no such line.
std::string option_value(std::string_view text, std::string_view option);

// The window options "@vantory_claude_state" (empty when unset) and whether
// "@vantory_claude_bg_running" has a non-empty value. A tmux that runs but
// exits with an error gives the empty state and a clear flag.
struct WindowClaudeState {
  std::string state;
  bool background_running = false;
  bool operator==(const WindowClaudeState&) const = default;
};

// The window state read, or why tmux could not be started.
using WindowStateRead = std::expected<WindowClaudeState, std::string>;

// The first line of `rest` (up to "\n", a trailing "\r" dropped); `rest`
// moves past it.
std::string_view take_line(std::string_view& rest);

// True when some session named exactly `name` has a client attached.
bool session_attached(std::span<const SessionState> sessions, std::string_view name);

}  // namespace tmux
