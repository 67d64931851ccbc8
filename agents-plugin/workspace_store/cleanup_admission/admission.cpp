/*
 * Picks out of a workspace value the fields that the pure cleanup checks need and returns their
 * answers unchanged. The markers come from the settings, while hosts, projects and agents are
 * found by exact id. A failed lookup is no error: it ends as an absent base folder or an empty
 * folder list.
 */
#include "agents-plugin/workspace_store/cleanup_admission/admission.hpp"

#include <algorithm>

namespace cleanup {
namespace {

// The pointer leads into `ws.hosts`, so it holds only while that vector lives unchanged; null when
// no host has the id.
const workspace::Host* host_of(const workspace::Workspace& ws, std::string_view id) {
  const auto it = std::ranges::find(ws.hosts, id, &workspace::Host::id);
  return it == ws.hosts.end() ? nullptr : &*it;
}

}  // namespace

Admission admit_new_thread(const workspace::Workspace& ws, std::string_view project_id) {
  return admit_project(ws.settings.extra, project_id);
}

Admission admit_path(const workspace::Workspace& ws, std::string_view host, std::string_view path) {
  return admit_path(ws.settings.extra, host, path);
}

Admission admit_target(const workspace::Workspace& ws, std::string_view project_id, std::string_view agent_id,
                       const std::optional<std::string_view>& target_host) {
  std::optional<MoveTarget> target;
  if (target_host) {
    const workspace::Host* host = host_of(ws, *target_host);
    // A host with no record and a host without a base folder look the same to the check.
    target = MoveTarget{std::string(*target_host), host ? host->remote_base_root : std::nullopt};
  }
  return admit_target(ws.settings.extra, project_id, agent_id, target);
}

std::vector<AgentFolder> agent_folders(const workspace::Workspace& ws, std::string_view project_id,
                                       const workspace::Agent& agent) {
  AgentPlace place{agent.clone_path, agent.host_id, agent.in_place, std::nullopt};
  if (agent.host_id) {
    if (const workspace::Host* host = host_of(ws, *agent.host_id)) place.host_base_root = host->remote_base_root;
  }
  return agent_folders(project_id, agent.id, place);
}

std::vector<AgentFolder> agent_folders(const workspace::Workspace& ws, std::string_view project_id,
                                       std::string_view agent_id) {
  const auto project = std::ranges::find(ws.projects, project_id, &workspace::Project::id);
  // Agents are searched within this project only, so a missing project ends the lookup here.
  if (project == ws.projects.end()) return {};
  const auto agent = std::ranges::find(project->agents, agent_id, &workspace::Agent::id);
  if (agent == project->agents.end()) return {};
  return agent_folders(ws, project_id, *agent);
}

}  // namespace cleanup
