// Includes Asio's awaitable. The refresh of the machine facts (engine/fleet)
// that the readiness report and the spawn limits read: one task at a time,
// started by the fleet snapshot cache.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/proctree/proctree.hpp"

namespace server {

class Shared;

// Starts one refresh task on the shared io_context for the live children of
// the agent table (their start texts from the child ledger when the engine
// keeps one): it probes the machine on the blocking pool, publishes the facts
// in `fleet_snapshot` and clears `fleet_refresh_running` when it ends (also
// when a probe fails). Without an io_context it only clears the flag.
void start_machine_facts_refresh(std::shared_ptr<Shared> shared);

// The task body: the resident KiB of the children's pids (one `ps` run, none
// for no children) and the count of Claude Code sessions (another), each
// empty or none when its probe fails; then the facts replace the published
// ones and the in-flight flag is cleared.
boost::asio::awaitable<void> refresh_machine_facts(std::vector<proctree::Identity> children,
                                                   std::shared_ptr<Shared> shared);

}  // namespace server
