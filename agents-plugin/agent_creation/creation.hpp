// Adding agents to a project: the record of a new local agent (its id,
// label, kind, model and effort from the user's defaults, its clone folder)
// saved at the front of the project's list, then the claim of the project's
// spare, the eager clone, the spawn timeline and the seed-plan refresh; the
// record of a new remote agent; and the sibling clones a new clone is seeded
// from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/workspace/records.hpp"

namespace agent_creation {

// The clone paths of the project's other agents that have one: agents not
// preserved before preserved ones, the newest `createdAt` first in each.
std::vector<std::string> other_agent_clone_paths(const std::vector<workspace::Agent>& agents,
                                                 std::string_view agent_id);

}  // namespace agent_creation
