// Muse's sign-in pieces that need no application state: the login command
// for a target, the credential check there, the sign-out of this computer
// and typing a code into a parked sign-in.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "agents-plugin/providers/claude/claude_login/session.hpp"
#include "agents-plugin/providers/muse/muse_login/target.hpp"
#include "kit/spawn_gate.hpp"

namespace muse_login {

// A finished log line, without its newline.
using LogSink = std::function<void(std::string_view)>;
// Writes the line and a newline to standard error.
void stderr_sink(std::string_view line);

// "bash -lc 'muse login'": here with HOME as the working directory (when
// set), elsewhere through the target's transport in a terminal; TERM
// xterm-256color.
spawn_gate::Command login_command_for(const SignInTarget& target);

// Muse's credential on the target: authed_here() on this computer, the
// host's auth file probe elsewhere.
bool authed_on(const SignInTarget& target);

// "muse logout" in a login shell. Errors: "code=<n>", "code=signal",
// "reason=timed-out".
std::expected<void, std::string> sign_out_local(std::chrono::milliseconds deadline = std::chrono::seconds(20));

// Types the trimmed `code` and a carriage return into the key's parked
// sign-in, under the map's lock, and hands "[vantory] INFO
// muse_login.code_sent agent=<key>" to `sink` (the code is never logged).
// Errors: "no Muse sign-in in progress for this agent", "writing the code:
// <cause>".
std::expected<void, std::string> submit_in(claude_login::SessionMap& map, std::string_view key, std::string_view code,
                                           const LogSink& sink);

}  // namespace muse_login
