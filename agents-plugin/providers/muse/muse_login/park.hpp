// Starting a Codex or Muse sign-in and parking it under its key: the
// provider's login command in a terminal, its address read within the wait,
// the session in the provider's map (a newer start of the key replaces the
// older one and kills its program).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "agents-plugin/providers/claude/claude_login/session.hpp"
#include "agents-plugin/providers/claude/claude_login/start.hpp"
#include "kit/spawn_gate.hpp"

namespace muse_login {

using claude_login::StartedLogin;

// claude_login::start_parked with a wait of `wait_seconds` and
// `wait_nanoseconds`; the failure to find an address reads "could not start
// the Codex sign-in" or "could not start the Muse sign-in" after the map.
std::expected<StartedLogin, std::string> start_and_park(claude_login::SessionMap& map, std::string key,
                                                        spawn_gate::Command command, std::uint64_t wait_seconds,
                                                        std::uint32_t wait_nanoseconds);

}  // namespace muse_login
