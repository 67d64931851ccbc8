// The refresh of the machine facts (engine/fleet) that the readiness report
// shows: one task at a time, started by the fleet snapshot cache.
#pragma once

#include <memory>

namespace server {

class Shared;

// Starts one refresh task on the shared io_context: it probes the machine on
// the blocking pool, publishes the facts in `fleet_snapshot` and clears
// `fleet_refresh_running` when it ends (also when a probe fails).
void start_machine_facts_refresh(std::shared_ptr<Shared> shared);

}  // namespace server
