// The generated workspace the benchmarks measure: 100 projects of 10 agents
// (each with `baseline_entries` baseline entries, 3 session ids and one kept
// key) and 5 tasks, 50 hosts. With 50 entries about 4 MB of file text, with
// 10 about 1 MB.
#pragma once

#include <fmt/format.h>

#include <cstdint>

#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace bench_support {

// Fills the workspace in nested loops, deriving each value from constants, the loop indices and
// the argument. No clock or random source is read, so equal arguments give equal workspaces and
// runs can be compared. Each reference from emplace_back is used only until its own vector grows
// again.
inline workspace::Workspace generated_workspace(int baseline_entries) {
  workspace::Workspace ws;
  ws.schema_version = 1;
  for (int p = 0; p < 100; ++p) {
    workspace::Project& project = ws.projects.emplace_back();
    project.id = fmt::format("project-{:03}", p);
    project.name = fmt::format("Project {}", p);
    project.path = fmt::format("/home/user/src/project-{:03}", p);
    project.created_at = 1700000000 + p;
    // Only the second value varies, from 100000 to 100099, so no two projects share an identity.
    project.identity = workspace::ProjectIdentity{workspace::DeviceNumber::captured(66306),
                                                  static_cast<std::uint64_t>(100000 + p), "0123abcd", 1700000000123456789ull, {}};
    for (int a = 0; a < 10; ++a) {
      workspace::Agent& agent = project.agents.emplace_back();
      // Project 7, agent 3 gives 3f2a0007-7a55-4c1e-9d3b-000000000003. The clone path below is
      // built from this id, so it has to be set first.
      agent.id = fmt::format("3f2a{:04}-7a55-4c1e-9d3b-{:012}", p, a);
      agent.label = fmt::format("Agent {} of {}", a, p);
      agent.created_at = 1700001000 + a;
      agent.clone_path = fmt::format("/home/user/.vantory/clones/{}", agent.id);
      agent.port_slot = static_cast<std::uint32_t>(a);
      agent.order = a;
      agent.last_active_at = 1700002000 + a;
      agent.ui_mode = workspace::UiMode::gui;
      agent.claude_session_id = fmt::format("session-{}-{}-3", p, a);
      agent.session_history = {fmt::format("session-{}-{}-0", p, a), fmt::format("session-{}-{}-1", p, a),
                               fmt::format("session-{}-{}-2", p, a)};
      // Entry 37 becomes src/module_03/component_37.tsx; the full index in the name keeps keys
      // distinct. The unsigned product wraps modulo 2^64, which is well defined. A count of zero
      // or less adds no entries.
      for (int f = 0; f < baseline_entries; ++f)
        agent.baseline_fingerprint[fmt::format("src/module_{:02}/component_{:02}.tsx", f / 10, f)] =
            0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(f + a + p);
      agent.extra["futureAgentKey"] = json::Value(fmt::format("kept-{}", a));
    }
    for (int t = 0; t < 5; ++t) {
      workspace::Task& task = project.tasks.emplace_back();
      task.id = fmt::format("task-{}-{}", p, t);
      task.title = fmt::format("Task {} of project {}", t, p);
      task.details = "Some details about what needs doing.";
      // Must equal the id of the enclosing project, which is set before this loop.
      task.project_id = project.id;
      task.created_at = 1700003000 + t;
    }
  }
  for (int h = 0; h < 50; ++h) {
    workspace::Host& host = ws.hosts.emplace_back();
    host.id = fmt::format("host-{:02}", h);
    host.alias = fmt::format("user@box-{:02}", h);
    host.label = fmt::format("Box {}", h);
    host.created_at = 1700004000 + h;
    host.os = "linux";
    host.arch = "x86_64";
    host.remote_base_root = "/home/user/.vantory";
    host.provisioned = true;
    host.remote_claude_path = "/usr/local/bin/claude";
    // These ids match the three-digit form given to projects 0 and 1 above.
    host.seeded_projects = {"project-000", "project-001"};
  }
  return ws;
}

}  // namespace bench_support
