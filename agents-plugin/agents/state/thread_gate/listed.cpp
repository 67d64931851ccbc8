/*
 * Decides whether a thread of an agent may start by running the listing check, the project's
 * admission and the folder fence, in that order, on one reading of the workspace. MarkerAdmission
 * supplies the last two answers by passing the questions on to the cleanup module.
 */
#include "agents-plugin/agents/state/thread_gate/listed.hpp"

#include <algorithm>

#include "agents-plugin/workspace_store/cleanup_admission/admission.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"

namespace thread_gate {

std::optional<std::string> MarkerAdmission::admit_new_thread(const workspace::Workspace& view,
                                                             std::string_view project_id) {
  return cleanup::admit_new_thread(view, project_id);
}

std::optional<std::string> MarkerAdmission::fence_thread_roots(const workspace::Workspace& view,
                                                               const workspace::Project& project,
                                                               const workspace::Agent& agent) {
  // Stops at the first folder refused; an agent without folders is admitted.
  for (const cleanup::AgentFolder& folder : cleanup::agent_folders(view, project.id, agent))
    if (auto refusal = cleanup::admit_path(view, folder.host, folder.path)) return refusal;
  return std::nullopt;
}

std::expected<void, std::string> listed_for_app(const store::AppHandle& app, store::AppState& state,
                                                CleanupAdmission& cleanup, std::string_view project_id,
                                                std::string_view agent_id) {
  auto handle = store::Store::for_app(app, state);
  if (!handle) return std::unexpected(handle.error().text());
  // Held by value to the end: project and agent below are iterators into it, and both cleanup
  // questions see the same state as the listing check.
  const workspace::Workspace view = handle->read_through();

  const auto project = std::ranges::find(view.projects, project_id, &workspace::Project::id);
  if (project == view.projects.end()) return std::unexpected(std::string("agent not found"));
  // Searched in this project's list alone, so an agent listed under another project counts as not
  // found.
  const auto agent = std::ranges::find(project->agents, agent_id, &workspace::Agent::id);
  if (agent == project->agents.end()) return std::unexpected(std::string("agent not found"));

  if (auto refusal = cleanup.admit_new_thread(view, project_id)) return std::unexpected(std::move(*refusal));
  if (auto refusal = cleanup.fence_thread_roots(view, *project, *agent)) return std::unexpected(std::move(*refusal));
  return {};
}

}  // namespace thread_gate
