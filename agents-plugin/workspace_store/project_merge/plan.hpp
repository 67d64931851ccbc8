// The plan of merging one project (the source) into another (the target):
// which agents move under which label, which need a new port slot, how their
// tmux sessions are renamed, which tasks move and which glob patterns the
// target gains. Computed from the two records alone; nothing is read or
// changed. The merge command refuses merging a project into itself before it
// plans.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace project_merge {

struct AgentMove {
  std::string agent;  // the agent's id
  std::string label;  // the label it carries in the target
  // (old, new) tmux session names: the agent's session, then its shell session.
  std::vector<std::pair<std::string, std::string>> session_renames;
  std::optional<std::string> host;  // the agent's hostId, where its sessions live
  std::optional<std::uint32_t> new_port_slot;  // only when its slot had to change

  bool operator==(const AgentMove&) const = default;
};

struct MergePlan {
  std::string from;  // the source project's id
  std::string into;  // the target project's id
  std::vector<AgentMove> moves;  // one per source agent, in the source's order
  std::vector<std::string> tasks;  // the source's task ids, in order
  std::vector<std::string> baseline_globs_to_add;
  std::vector<std::string> promote_ignore_globs_to_add;

  bool operator==(const MergePlan&) const = default;
};

// The plan, or "projectMergeIdCollision:<agent id>" for the first source
// agent whose id a target agent already has.
std::expected<MergePlan, std::string> plan_merge(const workspace::Project& source,
                                                 const workspace::Project& target);

}  // namespace project_merge
