// Claude Code's sign-in for an agent's machine, over the plug-in's state:
// the sign-in target from the agent's placement, the start that parks the
// sign-in in the Claude map, and its watcher, which ends the sign-in when
// the login program ends and tells the page with "claude:login". Also the
// page's three commands (claude_login_begin, claude_login_submit,
// claude_login_cancel).
//
// The watcher and its output watch are threads the state owns: the
// state's end stops the watcher (its program is killed, nothing emitted)
// and joins both.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/command_row.hpp"
#include "agents-plugin/providers/claude/claude_login/start.hpp"
#include "agents-plugin/providers/claude/claude_login/status.hpp"
#include "agents-plugin/providers/claude/claude_login/watch.hpp"
#include "app/api/app.hpp"

namespace claude_login {

// The waits of one sign-in (the defaults are the product's; tests shorten them).
struct SignInLimits {
  std::chrono::nanoseconds url_wait = kUrlWait;
  WatchLimits watch;
  ProbeLimits probe;
};

// After a successful sign-in the login-expiry cache is emptied through this
// hook, which the expiry cache's owner sets once at start-up; unset, there
// is nothing to empty.
void set_login_expiry_reset(std::function<void()> reset);

// The agent's sign-in target: this computer with the user's configuration,
// this computer with the bare configuration directory, or the agent's host.
// The workspace mutex is held for the placement only. Errors: "agent not
// found", "host not found for remote agent", "bare config dir unavailable",
// "wslMissing", the control socket's error text.
std::expected<LoginTarget, std::string> login_target_for(agents_plugin::AppState& state, std::string_view project_id,
                                                         std::string_view agent_id);

// Starts `claude auth login --claudeai` on the target and parks it under
// `key` in the Claude map (a newer start of the key replaces the older one),
// starts its watcher, logs "claude_login.begin agent=<key> generation=<n>
// bare=<b> remote=<b>" and answers the sign-in address. Errors: those of
// start_parked, "could not start the Claude sign-in" when no address came.
std::expected<std::string, std::string> begin_for_target(api::App& app, agents_plugin::AppState& state,
                                                         std::string key, LoginTarget target,
                                                         const SignInLimits& limits = {});

// True when the Claude map holds the key's session of `generation`.
bool is_current(agents_plugin::AppState& state, std::string_view key, std::uint64_t generation);

// The watcher of a started sign-in (begin_for_target starts it): polls the
// program every 250 ms for at most 600 s, verifies the sign-in up to six
// times 800 ms apart, settles the map and emits "claude:login"
// {agentId, authed, retryable:false}; a replaced or cancelled sign-in that
// did not sign in ends silently ("claude_login.superseded"). On success the
// login-expiry cache is emptied and, unless the key is a provider setup's,
// the agent's running provider process is released for a relaunch. Its
// output watch reports a rejected code ("claude:login" retryable) and logs
// the program's failure reason.
void spawn_login_watcher(api::App& app, agents_plugin::AppState& state, std::string key, std::uint64_t generation,
                         LoginTarget target, StartedLogin started, const SignInLimits& limits = {});

}  // namespace claude_login

namespace gui {

// claude_login_begin, claude_login_submit, claude_login_cancel.
std::span<const CommandRow> claude_sign_in_rows();

}  // namespace gui
