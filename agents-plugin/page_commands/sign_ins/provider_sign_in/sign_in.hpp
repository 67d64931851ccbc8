// The Codex and Muse sign-ins for an agent's machine, over the plug-in's
// state: the target from the agent's placement, the start that parks the
// sign-in in the provider's map, and its watcher, which reads the prompts
// the login program prints ("codex:login:prompt", "muse:login:prompt") and,
// once the program ends, checks the credential and tells the page
// ("codex:login", "muse:login"). Also the page's commands codex_login_begin,
// codex_login_cancel, muse_login_begin, muse_login_submit and
// muse_login_cancel.
//
// A sign-in that a newer one of its key replaced, or that was cancelled,
// ends without a prompt, an event or a log line, unless it signed in after
// all. The watcher and its prompt reader are threads the state owns: the
// state's end stops the watcher (its program is killed, nothing emitted).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/command_row.hpp"
#include "agents-plugin/providers/claude/claude_login/start.hpp"
#include "agents-plugin/providers/claude/claude_login/watch.hpp"
#include "agents-plugin/providers/muse/muse_login/login.hpp"
#include "agents-plugin/providers/muse/muse_login/park.hpp"
#include "agents-plugin/providers/muse/muse_login/target.hpp"
#include "app/api/app.hpp"

namespace muse_login {

// The waits of one sign-in (the defaults are the product's; tests shorten them).
struct SignInLimits {
  std::chrono::nanoseconds url_wait = claude_login::kUrlWait;
  claude_login::WatchLimits watch;
};

// The agent's sign-in target: this computer, or the agent's host with its
// control socket. The workspace mutex is held for the lookup only. Errors:
// "agent not found", "host not found for remote agent", the control
// socket's error text.
std::expected<SignInTarget, std::string> target_for(agents_plugin::AppState& state, std::string_view project_id,
                                                    std::string_view agent_id);

// True when the Muse map holds the key's session of `generation`.
bool is_current(agents_plugin::AppState& state, std::string_view key, std::uint64_t generation);

// Starts "muse login" on the target and parks it under `key` in the Muse
// map, starts its watcher and answers the sign-in address. Logs
// "muse_login.begin agent=<key> generation=<n> remote=<b> place=<place>"
// (and "host.muse_login.begin host_id=<id>" on a host). Errors: those of
// muse_login::start_and_park ("muse_login.failed … reason=noUrl").
std::expected<std::string, std::string> begin_in(api::App& app, agents_plugin::AppState& state, std::string key,
                                                 SignInTarget target, const SignInLimits& limits = {});

// Starts the watcher of a started sign-in and answers its address; "could
// not start the Muse sign-in" when it has no output to read. On success on
// a remote host the host is recorded as signed in to Muse.
std::expected<std::string, std::string> watch_parked(api::App& app, agents_plugin::AppState& state, std::string key,
                                                     SignInTarget target, StartedLogin started,
                                                     const SignInLimits& limits = {});

}  // namespace muse_login

namespace codex_login {

using muse_login::SignInLimits;
using muse_login::SignInTarget;

// The agent's target, and the Codex home of a bare Codex agent. Errors:
// those of muse_login::target_for, "bare config dir unavailable".
struct AgentTarget {
  SignInTarget target;
  std::optional<std::string> codex_home;
};
std::expected<AgentTarget, std::string> target_for(agents_plugin::AppState& state, std::string_view project_id,
                                                   std::string_view agent_id);

// True when the Codex map holds the key's session of `generation`.
bool is_current(agents_plugin::AppState& state, std::string_view key, std::uint64_t generation);

// Starts "codex login" here (with `codex_home` as CODEX_HOME when given) or
// "codex login --device-auth" on a host, parks it under `key` in the Codex
// map, starts its watcher and answers the sign-in address; `sink` gets the
// line "codex_login.begin agent=<key> generation=<n> remote=<b>". Errors:
// those of muse_login::start_and_park, "could not start the Codex sign-in"
// (each logged "codex_login.failed … reason=noUrl").
std::expected<std::string, std::string> begin_in(api::App& app, agents_plugin::AppState& state, std::string key,
                                                 SignInTarget target, std::optional<std::string> codex_home,
                                                 const muse_login::LogSink& sink, const SignInLimits& limits = {});

}  // namespace codex_login

namespace gui {

// codex_login_begin, codex_login_cancel.
std::span<const CommandRow> codex_sign_in_rows();
// muse_login_begin, muse_login_submit, muse_login_cancel.
std::span<const CommandRow> muse_sign_in_rows();

}  // namespace gui
