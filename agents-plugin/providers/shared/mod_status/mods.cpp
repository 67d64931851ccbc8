/*
 * Settles first whether an agent has a mods directory, then builds the JSON of its statuses. The
 * two functions meet in mods_dir: gui_mod_statuses_blocking looks only at whether it is set, and
 * reads the records from the app's status directory instead.
 */
#include "agents-plugin/providers/shared/mod_status/mods.hpp"

#include "agents-plugin/providers/shared/mod_status/files.hpp"

namespace mod_status {

std::optional<std::filesystem::path> agent_mod_dir(const workspace::Workspace& ws, std::string_view agent_id,
                                                   const ProjectModsSupport& supports_project_mods) {
  for (const workspace::Project& project : ws.projects) {
    for (const workspace::Agent& agent : project.agents) {
      if (agent.id != agent_id) continue;
      if (agent.kind == workspace::AgentKind::unknown || agent.host_id) return std::nullopt;
      // The function is tested before the call because calling an empty std::function throws.
      if (!supports_project_mods || !supports_project_mods(agent.kind)) return std::nullopt;
      // The session's working directory, as the launch takes it.
      if (agent.in_place) return std::filesystem::path(project.path);
      // Reached only when in_place is false, so a clone path on an in-place agent is ignored.
      if (agent.clone_path) return std::filesystem::path(*agent.clone_path);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string gui_mod_statuses_blocking(const kit::AppHandle& app, std::string_view agent_id,
                                      const std::optional<std::filesystem::path>& mods_dir) {
  if (!mods_dir) return "[]";
  const kit::DirResult<std::filesystem::path> dir = status_dir(app);
  if (!dir) return "[]";
  return statuses_json(statuses_for_agent_with(*dir, agent_id));
}

}  // namespace mod_status
