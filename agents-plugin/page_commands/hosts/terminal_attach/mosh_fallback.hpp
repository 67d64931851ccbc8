// The mosh watchdog's action: when a mosh attach shows that UDP does not get
// through (the client's marker, or its early unsuccessful end), the host is
// marked mosh-unreachable and tripped, the hung session is evicted, and the
// page is told to attach again ("pty:mosh-fallback:<agent id>"), which then
// goes over SSH.
#pragma once

#include <memory>
#include <string_view>

#include "agents-plugin/hosts_and_terminals/pty/session.hpp"

namespace agents_plugin {
class AppState;
}

namespace pty {

// Reasons: "udp-giveup" (the marker) and "early-exit" (the client ended
// unsuccessfully before the deadline). Runs at most once per watchdog and
// never for a disarmed one (its session was retired); takes the agent's spawn
// guard, then the sessions mutex, and retires the evicted session (the
// watchdog's own, when it is still the registered one) after both are
// released. Blocks on the workspace save of the
// host's flag; called from the session's pump or waiter thread.
void mosh_fallback(agents_plugin::AppState& state, const std::shared_ptr<MoshWatchdog>& watchdog,
                   std::string_view reason);

}  // namespace pty

namespace terminal_attach {

// The hooks the pump and the waiter of a mosh attach call: the marker check
// of each chunk and the fallback, over the state held weakly (a session that
// outlives the state does nothing).
pty::MoshHooks mosh_hooks(const std::shared_ptr<agents_plugin::AppState>& state);

}  // namespace terminal_attach
