// The attach metadata's fields that come from the agent's and its project's
// records alone (no host, no slot), shared by the hosts side's resolution and
// the tests' builder. Needs vantory_agent_creation linked.
#pragma once

#include <string>

#include "agents-plugin/agents/creation/agent_creation/creation.hpp"
#include "agents-plugin/agents/state/launch_services/types.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace launch_prep {

inline AttachMeta attach_fields(const workspace::Project& p, const workspace::Agent& a) {
  AttachMeta m;
  m.project_id = p.id;
  m.project_name = p.name;
  m.project_path = p.path;
  m.agent_label = a.label;
  for (const std::string& path : agent_creation::other_agent_clone_paths(p.agents, a.id))
    m.sibling_clone_paths.emplace_back(path);
  m.baseline_globs = p.baseline_globs;
  m.model = a.model;
  m.effort = a.effort;
  if (!a.permission_mode.empty()) m.permission_mode = a.permission_mode;
  if (a.clone_path) m.clone_path = *a.clone_path;
  m.claude_session_id = a.claude_session_id;
  m.created_at = a.created_at;
  m.kind = a.kind;
  m.managed_base = p.managed_base;
  return m;
}

}  // namespace launch_prep
