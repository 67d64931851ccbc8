/*
 * Copies an agent's facts out of the in-memory workspace and works out the directory its session
 * runs in. `resolve_cwd` starts from a snapshot and `agent_cwd` walks the records itself, but both
 * leave the choice of directory to `spawn_cwd_for`. The first passes the error text on, the second
 * reduces it to no value.
 */
#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"

#include <sys/stat.h>

#include <utility>
#include <vector>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/clones/sides/clone_sides/sides.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"

namespace gui {

std::expected<AgentSnapshot, std::string> snapshot_agent(agents_plugin::AppState& state, std::string_view project_id,
                                                         std::string_view agent_id) {
  // Held until the return, because `project` and `found` point into the locked workspace.
  auto ws = state.store().workspace.lock();
  const workspace::Project* project = workspace::find_project(std::as_const(ws->projects), project_id);
  if (!project) return std::unexpected(std::string("project not found"));
  const auto position = workspace::agent_position(project->agents, agent_id);
  if (!position) return std::unexpected(std::string("agent not found"));
  const workspace::Agent* found = &project->agents[*position];
  // With other agents at 0, 2, 5 and 5, an agent without a slot is offered 1.
  std::vector<std::uint32_t> held;
  for (const workspace::Agent& a : project->agents)
    if (a.id != agent_id && a.port_slot) held.push_back(*a.port_slot);
  AgentSnapshot snap{*found, std::string(project_id), project->path, 0, false};
  if (found->port_slot) {
    snap.port_slot = *found->port_slot;
  } else {
    snap.port_slot = agents::clone::first_free_index(held);
    snap.port_slot_fresh = true;
  }
  return snap;
}

std::expected<std::filesystem::path, std::string> spawn_cwd_for(const workspace::Agent& agent,
                                                                const std::filesystem::path& project_path) {
  // The order decides: an agent in place uses the project folder even if a clone path is also
  // recorded.
  if (agent.in_place) return project_path;
  if (agent.clone_path) return std::filesystem::path(*agent.clone_path);
  struct stat st {};
  // `stat` follows links, so a link to a folder counts as one. A plain file or a failed call is
  // reported as a missing folder.
  if (!project_path.empty() && ::stat(project_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return std::unexpected(std::string("cloneNotReady"));
  return std::unexpected(std::string("projectFolderMissing"));
}

std::optional<std::filesystem::path> agent_cwd(agents_plugin::AppState& state, std::string_view agent_id) {
  auto ws = state.store().workspace.lock();
  for (const workspace::Project& p : ws->projects) {
    for (const workspace::Agent& a : p.agents) {
      if (a.id != agent_id) continue;
      auto cwd = spawn_cwd_for(a, p.path);
      // The first match ends the search, even without a directory.
      if (!cwd) return std::nullopt;
      return std::move(*cwd);
    }
  }
  return std::nullopt;
}

std::expected<ResolvedCwd, std::string> resolve_cwd(agents_plugin::AppState& state, std::string_view project_id,
                                                    std::string_view agent_id) {
  auto snap = snapshot_agent(state, project_id, agent_id);
  if (!snap) return std::unexpected(std::move(snap.error()));
  auto cwd = spawn_cwd_for(snap->agent, snap->project_path);
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  return ResolvedCwd{std::move(*cwd), std::move(snap->agent.host_id)};
}

}  // namespace gui
