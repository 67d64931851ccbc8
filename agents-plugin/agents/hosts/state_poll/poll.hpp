// One state poll: the application's tmux sessions here and on every remote
// host that carries an agent, one thread per host over its control master,
// with per-host back-off and last-known sessions standing in for a failing
// host; then the polled sessions go to the session stash.
//
// Blocks for up to the host query's deadline: call it from a plain thread
// or a blocking worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "agents-plugin/agents/state/app_state/poll_tables.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/agent_state.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace agents_plugin {
class AppState;
}

namespace state_poll {

// The clock, the host query's bounds and the spacing of degraded-master
// reaps; tests set them.
struct PollOptions {
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  tmux::HostPollBudget budget{};
  std::chrono::seconds reap_spacing{60};
};

// A failed host's back-off: the smaller of 5 s x 2^(failures-1) and 30 s.
std::chrono::milliseconds failure_backoff(std::uint32_t failures);

// The hosts the workspace's agents run on, in order of first appearance:
// each host id once; an id without a host record, or whose connection facts
// cannot be built, is skipped (and not looked up again).
std::vector<transport::HostConn> distinct_remote_hosts(const workspace::Workspace& workspace);

// The sessions here, then the last-known sessions of each host skipped for
// back-off, then each polled host's fresh or last-known sessions, in host
// order; handed to persist_polled_sessions before they are returned. Fails
// only when the local tmux listing fails (its error text).
std::expected<std::vector<tmux::SessionState>, std::string> poll_states(agents_plugin::AppState& state,
                                                                        const PollOptions& options = {});

}  // namespace state_poll
