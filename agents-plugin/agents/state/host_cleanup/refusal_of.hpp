// A refused or interrupted host cleanup as the teardowns (agent and project
// removal, a target change) answer and log it: the operation's error read
// as the refusal whose codes and names clones/removal/cleanup/refusal.hpp gives.
#pragma once

#include "agents-plugin/agents/state/host_cleanup/operation.hpp"
#include "agents-plugin/clones/removal/cleanup/refusal.hpp"

namespace cleanup {

// A preflight refusal is the busy folder of the same reason (its child's
// release not in question); an error of no other kind is the interruption.
Refusal refusal_of(const CleanupError& error);

}  // namespace cleanup
