/*
 * Checks that an agent is in the stored workspace and that the cleanup side admits a thread for
 * it, handing back the first refusal as text. One snapshot is read at the start, so the lookups
 * and both admission calls judge the same state.
 */
#include "agents-plugin/agents/thread_gate/listed.hpp"

#include <algorithm>

#include "agents-plugin/workspace_store/store/store.hpp"

namespace thread_gate {

std::expected<void, std::string> listed_for_app(const store::AppHandle& app, store::AppState& state,
                                                CleanupAdmission& cleanup, std::string_view project_id,
                                                std::string_view agent_id) {
  auto handle = store::Store::for_app(app, state);
  if (!handle) return std::unexpected(handle.error().text());
  const workspace::Workspace view = handle->read_through();

  const auto project = std::ranges::find(view.projects, project_id, &workspace::Project::id);
  // An unknown project gives the same text as an unknown agent, so callers cannot tell the two
  // apart.
  if (project == view.projects.end()) return std::unexpected(std::string("agent not found"));
  const auto agent = std::ranges::find(project->agents, agent_id, &workspace::Agent::id);
  if (agent == project->agents.end()) return std::unexpected(std::string("agent not found"));

  if (auto refusal = cleanup.admit_new_thread(view, project_id)) return std::unexpected(std::move(*refusal));
  if (auto refusal = cleanup.fence_thread_roots(view, *project, *agent)) return std::unexpected(std::move(*refusal));
  return {};
}

}  // namespace thread_gate
