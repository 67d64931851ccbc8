// The removal's second look at what would be lost: once the sessions ended
// and the process scan found nothing, no agent can write any more, and the
// project assessment (the same one the person's question came from) runs
// again over the agents about to go. Internal to the module.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "agents-plugin/agents/threads/removal/removal.hpp"
#include "agents-plugin/clones/sides/project/close_collect.hpp"

namespace removal {

// True when the entry shows work that would be lost, as the person's question
// reads it: not verified, work only in the clone, files only in the clone
// (other than those in `promoted`, which go into the project first),
// nested repositories that would go with it, or folders left out of the
// comparison for their size.
bool loses_work(const project::ProjectAgentClose& entry, std::span<const std::string> promoted);

// The ids of the agents whose assessment now shows loss, each agent's
// `promoted` files going into the project first (a remote agent whose host
// is not known, first, as it cannot be checked; then in their order).
// Blocks for the assessment (its own deadline bounds it).
std::vector<std::string> agents_losing_work(const std::vector<RemovalFacts>& agents, const std::string& project_path,
                                            const std::vector<std::string>& promote_ignore,
                                            const PromoteFiles& promoted);

}  // namespace removal
