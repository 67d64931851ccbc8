// The cleanup's admission checks on a whole workspace value: what the thread
// gate, agent creation, the move, merge and reopen ask before new work
// starts, and where an agent's own folder lies. They look the records up and
// hand the fields to the pure checks (agents-plugin/clones/removal/cleanup/admission.hpp),
// which sit below the workspace records.
//
// Contract: pure over the value the caller holds (a snapshot or the one
// under the store's write lock); nothing is changed, no lock is taken.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "agents-plugin/clones/removal/cleanup/admission.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace cleanup {

// Refused while a marker of either phase, on any host, is for `project_id`.
Admission admit_new_thread(const workspace::Workspace& ws, std::string_view project_id);

// Refused while a marker on `host` covers `path`.
Admission admit_path(const workspace::Workspace& ws, std::string_view host, std::string_view path);

// Before a move of the agent to `target_host` (none: this computer).
Admission admit_target(const workspace::Workspace& ws, std::string_view project_id, std::string_view agent_id,
                       const std::optional<std::string_view>& target_host);

// The agent's own folder (at most one): none for a missing project or agent.
std::vector<AgentFolder> agent_folders(const workspace::Workspace& ws, std::string_view project_id,
                                       std::string_view agent_id);
// The same for a record the caller has found already.
std::vector<AgentFolder> agent_folders(const workspace::Workspace& ws, std::string_view project_id,
                                       const workspace::Agent& agent);

}  // namespace cleanup
