#include "agents-plugin/agents/threads/close_assessment/footprint.hpp"

#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "agents-plugin/workspace_store/workspace/ops.hpp"

namespace close_assessment {

std::expected<std::optional<cleanup::Footprint>, std::string> local_close_footprint(agents_plugin::AppState& state,
                                                                                    std::string_view project_id,
                                                                                    std::string_view agent_id) {
  std::optional<std::string> clone_path;
  {
    auto ws = state.store().workspace.lock();
    const workspace::Project* project = workspace::find_project(std::span<const workspace::Project>(ws->projects),
                                                                project_id);
    if (project == nullptr) return std::unexpected(std::string("project not found"));
    const auto at = workspace::agent_position(project->agents, agent_id);
    if (!at) return std::unexpected(std::string("agent not found"));
    const workspace::Agent& agent = project->agents[*at];
    if (agent.in_place || agent.host_id || !agent.clone_path) return std::optional<cleanup::Footprint>();
    clone_path = agent.clone_path;
  }
  return std::optional<cleanup::Footprint>(::local_target_key(*clone_path));
}

}  // namespace close_assessment
