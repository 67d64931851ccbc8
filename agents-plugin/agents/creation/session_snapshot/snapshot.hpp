// The questions almost every session command starts from: which agent record
// and project it acts on (an owned copy, with the agent's port slot or the one
// it would get), and in which directory the agent's session runs.
//
// Any thread may call these; the workspace mutex is held only to copy records
// out, and file-system checks happen after it is released.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

// An owned copy of one agent and the facts of its project session commands need.
struct AgentSnapshot {
  workspace::Agent agent;
  std::string project_id;
  std::filesystem::path project_path;
  // The agent's own `portSlot`, else the lowest slot no other agent of the
  // project holds (a proposal: the snapshot never writes it back).
  std::uint32_t port_slot = 0;
  bool port_slot_fresh = false;  // the slot was chosen now
};

// The agent `agent_id` of project `project_id` ("project not found", "agent
// not found"; an agent of another project with that id is not found).
std::expected<AgentSnapshot, std::string> snapshot_agent(agents_plugin::AppState& state, std::string_view project_id,
                                                         std::string_view agent_id);

// The session's working directory: the project folder for an agent in place,
// else its `clonePath` as stored (no existence check; on a host it is the
// host's path); without either "cloneNotReady" while the project folder is a
// directory, "projectFolderMissing" otherwise.
std::expected<std::filesystem::path, std::string> spawn_cwd_for(const workspace::Agent& agent,
                                                                const std::filesystem::path& project_path);

// The session directory (`spawn_cwd_for`) of the first agent with this id in
// the in-memory workspace; none when there is no such agent or no directory.
std::optional<std::filesystem::path> agent_cwd(agents_plugin::AppState& state, std::string_view agent_id);

// The working directory and the agent's host, from a snapshot.
struct ResolvedCwd {
  std::filesystem::path cwd;
  std::optional<std::string> host_id;
};
std::expected<ResolvedCwd, std::string> resolve_cwd(agents_plugin::AppState& state, std::string_view project_id,
                                                    std::string_view agent_id);

}  // namespace gui
