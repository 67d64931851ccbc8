// Codex's sign-in pieces that need no application state: the login command
// for a target, the credential check there and the sign-out of this
// computer. A Codex home (CODEX_HOME) is used only on this computer.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/providers/muse/muse_login/target.hpp"
#include "kit/spawn_gate.hpp"

namespace codex_login {

using muse_login::SignInTarget;

// Here "bash -lc 'codex login'" (HOME as the working directory when set,
// CODEX_HOME when a home is given); elsewhere "bash -lc 'codex login
// --device-auth'" through the target's transport in a terminal. TERM is
// xterm-256color.
spawn_gate::Command login_command(const SignInTarget& target, const std::optional<std::string>& codex_home);

// Whether `codex login status` output says signed in: a line that, its
// leading blanks removed, begins with "Logged in" or "API key configured"
// (codex 0.169.0 answers so for a key, on standard error).
bool status_says_signed_in(std::string_view output);

// Codex's credential on the target. Here "codex login status" in a login
// shell (CODEX_HOME when given) within `deadline`, exiting 0 with output
// that status_says_signed_in; elsewhere the host's probe.
bool authed_on(const SignInTarget& target, const std::optional<std::string>& codex_home,
               std::chrono::milliseconds deadline = std::chrono::seconds(20));

// "codex logout" in a login shell. Errors: "code=<n>", "code=signal",
// "reason=timed-out".
std::expected<void, std::string> sign_out_local(std::chrono::milliseconds deadline = std::chrono::seconds(20));

}  // namespace codex_login
