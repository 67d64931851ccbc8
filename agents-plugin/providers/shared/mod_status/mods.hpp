// Which agents have project mods, and the body of `gui_mod_statuses`.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "kit/dirs.hpp"

namespace mod_status {

// Whether an agent kind's harness supports the feature "projectMods" in the
// built-in harness matrix (only Claude Code's does).
using ProjectModsSupport = std::function<bool(workspace::AgentKind)>;

// The agent's mods directory: its working directory (the project folder for
// an in-place agent, else its clone) when it is found in `ws`, runs on this
// computer (no hostId), has a known kind and that kind supports project mods.
// None otherwise, and for an agent without a clone yet. The caller copies
// `ws` (or holds the workspace mutex) for the call; a poisoned state gives none.
std::optional<std::filesystem::path> agent_mod_dir(const workspace::Workspace& ws, std::string_view agent_id,
                                                   const ProjectModsSupport& supports_project_mods);

// The body of `gui_mod_statuses`: the JSON array of the agent's statuses in
// the status directory, or "[]" when the agent has no mods directory or
// there is no status directory.
std::string gui_mod_statuses_blocking(const kit::AppHandle& app, std::string_view agent_id,
                                      const std::optional<std::filesystem::path>& mods_dir);

}  // namespace mod_status
