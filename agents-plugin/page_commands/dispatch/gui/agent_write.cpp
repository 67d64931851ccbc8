/*
 * Reads or changes one agent's record inside the store's workspace. The write edits a full copy
 * under the write guard, swaps it in once both lookups have succeeded, and swaps the old workspace
 * back if saving fails. The read works on its own workspace value and returns the agent together
 * with its project's path and the workspace settings. Both report a missing project or agent with
 * the same two texts.
 */
#include "agents-plugin/page_commands/dispatch/gui/agent_write.hpp"

#include <span>
#include <utility>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"

namespace gui {

std::expected<workspace::Agent, std::string> write_agent(store::Backend& store, std::string_view project_id,
                                                         std::string_view agent_id,
                                                         const std::function<void(workspace::Agent&)>& change) {
  // The guard lives until the function returns, so the lookup, the change, the save and a rollback
  // all happen under one lock.
  auto guard = store.lock_for_write();
  if (!guard) return std::unexpected(guard.error().text());
  workspace::Workspace copy = guard->workspace();
  workspace::Project* project = workspace::find_project(std::span(copy.projects), project_id);
  if (!project) return std::unexpected(std::string("project not found"));
  const auto at = workspace::agent_position(project->agents, agent_id);
  if (!at) return std::unexpected(std::string("agent not found"));
  // If `change` throws, the guard's workspace is still the old one, because only the copy has been
  // touched.
  change(project->agents[*at]);
  // Taken before `copy` is moved away below, since `project` points into it.
  workspace::Agent saved = project->agents[*at];
  // save writes what the guard holds: the copy goes there, and the old record
  // comes back when the save fails, so memory only holds what was saved.
  workspace::Workspace before = std::exchange(guard->workspace(), std::move(copy));
  if (auto written = store::save(*guard); !written) {
    guard->workspace() = std::move(before);
    return std::unexpected(written.error().text());
  }
  return saved;
}

std::expected<AgentRead, std::string> read_agent(store::Backend& store, std::string_view project_id,
                                                 std::string_view agent_id) {
  const workspace::Workspace ws = store.read_through();
  const workspace::Project* project =
      workspace::find_project(std::span<const workspace::Project>(ws.projects), project_id);
  if (!project) return std::unexpected(std::string("project not found"));
  const auto at = workspace::agent_position(project->agents, agent_id);
  if (!at) return std::unexpected(std::string("agent not found"));
  return AgentRead{project->agents[*at], project->path, ws.settings};
}

}  // namespace gui
