#include "engine/server/machine_facts.hpp"

#include "engine/server/shared.hpp"

namespace server {

// Placeholder until the machine probes land: nothing is probed.
void start_machine_facts_refresh(std::shared_ptr<Shared> shared) { shared->fleet_refresh_running.store(false); }

}  // namespace server
