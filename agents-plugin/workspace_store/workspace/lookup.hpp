// Look-ups in the workspace records that command bodies take: a project or
// a host by id, the project holding an agent, an agent's position in its
// project, and whether another project already uses a folder. Ids are compared as exact strings.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace workspace {

// The first project (host) whose id is `id`, or null. The pointer is into
// the caller's list and lives as long as the list is not changed in size.
const Project* find_project(std::span<const Project> projects, std::string_view id);
Project* find_project(std::span<Project> projects, std::string_view id);
const Host* find_host(std::span<const Host> hosts, std::string_view id);
Host* find_host(std::span<Host> hosts, std::string_view id);

// The first project that has an agent whose id is `agent_id`, or null; the
// pointer lives as find_project's does.
const Project* project_of_agent(std::span<const Project> projects, std::string_view agent_id);

// The index of the first agent whose id is `id`.
std::optional<std::size_t> agent_position(std::span<const Agent> agents, std::string_view id);

// True when a project whose id is not `project_id` has the folder `folder`.
// Folders are compared component by component: repeated separators, "."
// components (but a leading one) and a trailing separator make no
// difference; letter case and ".." do.
bool other_project_uses_folder(std::span<const Project> projects, std::string_view project_id,
                               std::string_view folder);

// Whether two paths name the same folder by the rule above.
bool same_folder(std::string_view a, std::string_view b);

}  // namespace workspace
