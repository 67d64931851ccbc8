// Claude Code's hooks for the application's tmux sessions: the bash script
// Claude Code runs on its hook events, which records the agent's state as
// window options on the agent's tmux window (the tmux state poll reads them
// back), and the settings document that registers it for twelve events.
// Callers hand the settings file to Claude Code with --settings.
//
// Files, in the application's data directory:
//   vantory-claude-hooks.sh      the script, 0755; rewritten only when it differs
//   vantory-hooks-settings.json  the settings; rewritten on every installation
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kit/dirs.hpp"

namespace claude_hooks {

inline constexpr std::string_view kScriptName = "vantory-claude-hooks.sh";
inline constexpr std::string_view kSettingsName = "vantory-hooks-settings.json";

// The window options the script sets on the window of $TMUX_PANE.
inline constexpr std::string_view kStateOption = "@vantory_claude_state";           // busy, done, attention
inline constexpr std::string_view kBackgroundOption = "@vantory_claude_bg";          // a subagent or workflow runs
inline constexpr std::string_view kBackgroundRunningOption = "@vantory_claude_bg_running";  // a restart would end a task
inline constexpr std::string_view kMonitorOption = "@vantory_claude_monitor";        // an armed Monitor task runs
inline constexpr std::string_view kSessionIdOption = "@vantory_claude_session_id";   // never cleared by the script

// The script's text, the same on this computer and on hosts. Claude Code
// runs it as "bash <path> <event word>" with the hook's JSON on standard
// input; outside tmux it does nothing, and it always exits 0. Session,
// subagent and task ids name marker files under $TMPDIR only when they
// consist of A-Z, a-z, 0-9, "_" and "-"; any other id counts as absent.
std::string_view script_text();

// The settings document (pretty JSON, two-space indent) whose handlers run
// `script_path` (on this computer or a host) as "bash '<path>' <word>".
std::string hooks_settings_json(std::string_view script_path);

// Writes the script and the settings into the data directory of `app`
// (creating it), and answers the settings file's path. Errors read
// "<context>: <cause>" with the contexts "resolve data dir", "create data
// dir", "publishing <path>", "chmod 0755 <path>" and "hook script path is not
// valid UTF-8". Blocks on file work; safe to run concurrently.
std::expected<std::filesystem::path, std::string> install_local(const kit::AppHandle& app);

}  // namespace claude_hooks
