// What the application knows of its dedicated tmux server's sessions, as
// values: the state of a session and the Claude state of its window (the
// options the Claude Code hook script sets). Nothing here runs tmux.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tmux {

// One session, as listed with its state.
struct SessionState {
  std::string name;
  bool attached = false;  // tmux reports a client attached to it
};

// The window options "@vantory_claude_state" (empty when unset) and whether
// "@vantory_claude_bg_running" has a non-empty value. A tmux that runs but
// exits with an error gives the empty state and a clear flag.
struct WindowClaudeState {
  std::string state;
  bool background_running = false;
};

// The window state read, or why tmux could not be started.
using WindowStateRead = std::expected<WindowClaudeState, std::string>;

// True when some session named exactly `name` has a client attached.
bool session_attached(std::span<const SessionState> sessions, std::string_view name);

}  // namespace tmux
