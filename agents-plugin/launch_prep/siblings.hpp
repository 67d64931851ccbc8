// The clones of a project's other agents, in the order a new clone's seed
// and restore look through them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/workspace/records.hpp"

namespace launch_prep {

// The clone paths of the agents other than `agent_id` that have one: agents
// not preserved before preserved ones, the newest `createdAt` first in each
// (the list's order among equals).
std::vector<std::string> sibling_clone_paths(const std::vector<workspace::Agent>& agents, std::string_view agent_id);

}  // namespace launch_prep
