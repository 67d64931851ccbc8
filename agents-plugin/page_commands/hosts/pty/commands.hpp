// The terminal view's commands on the registered terminal sessions: typing
// (`write_to_pty`), output subscriptions (`subscribe_pty`,
// `unsubscribe_pty`), liveness (`pty_is_alive`), resizes that keep an
// agent's left pane share (`resize_pty`, `capture_split_ratio`), the agent on
// screen (`agent_focus`) and `agent_detach`; and `claude_set_theme`, which
// points Claude Code at the application's own light or dark theme and
// recolours the local tmux server.
//
// All are sync rows: they run on the dispatching thread, take the session
// registry only for look-ups, and never wait for a terminal; the tmux reads,
// the ratio re-application and the theme's file work run with no lock held.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agents-plugin/page_commands/frame/gui_frame/command_row.hpp"

namespace agents_plugin {
class AppState;
}

namespace pty_commands {

// `claude_set_theme`'s body: "invalid theme" unless `theme` is exactly
// "dark" or "light"; otherwise Claude Code's files under $HOME (none without
// a HOME), the state's flag and the local tmux server follow it, whatever
// failed on the way (logged).
std::expected<void, std::string> set_claude_theme(agents_plugin::AppState& state, std::string_view theme);

// The custom theme file under `home` for `dark`, then Claude Code's user
// settings pointed at it ("theme": "custom:vantory"), each under its file's
// lock; the settings only once the theme file is written. Failures are
// logged, never returned.
void apply_claude_theme_files(const std::filesystem::path& home, bool dark);

// The pane borders, then the theme environment, on this computer's tmux
// server; each failure is logged and passed over.
void push_local_theme(bool dark);

// What a tmux.conf reload runs after sourcing the file: the state's theme
// pushed again. The state is held weakly: once it is gone, nothing.
std::function<void()> theme_repush(const std::weak_ptr<agents_plugin::AppState>& state);

}  // namespace pty_commands

namespace gui {

std::span<const CommandRow> pty_rows();

}  // namespace gui
