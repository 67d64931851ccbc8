// Whether mosh works for a host, learned by trying it: the local mosh client
// in a pseudo-terminal runs `true` on the host, and the host counts as
// reachable over mosh when the client ends cleanly within the budget. A host
// whose UDP ports are blocked keeps the client waiting until the budget ends
// it.
//
// Blocks its caller for at most the budget (and the kill); the pty's reader
// and the client's waiter are detached threads that end by themselves once
// the client has ended and the terminal is closed.
#pragma once

#include <chrono>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace host {

inline constexpr std::chrono::milliseconds kMoshPreflightBudget{8000};

// True when the mosh session to the transport's host ran and the client
// exited with code 0 within `budget`. False, without a log line, for a
// transport other than Ssh; false with "[vantory] WARN mosh.preflight failed
// to open pty: <cause>" or "... failed to spawn mosh client: <cause>"; false
// for a client that failed or was still running at the budget (killed). Every
// attempt that started logs "[vantory] INFO mosh.preflight reachable=<flag>
// dur_ms=<ms>".
bool probe_mosh_reachable(const transport::Transport& transport, const transport::MoshServer& server,
                          std::chrono::milliseconds budget = kMoshPreflightBudget);

}  // namespace host
