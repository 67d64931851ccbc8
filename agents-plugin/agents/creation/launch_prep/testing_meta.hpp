// Test support: the attach metadata of an agent built from a workspace record
// as the hosts side builds it, for the launch preparation's tests and
// benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <string_view>

#include "agents-plugin/agents/creation/launch_prep/attach_fields.hpp"
#include "agents-plugin/agents/state/launch_services/types.hpp"
#include "agents-plugin/agents/state/new_thread/settle.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace launch_prep_testing {

// The lowest slot that no agent of the workspace holds.
inline std::uint32_t lowest_free_slot(const workspace::Workspace& ws) {
  std::set<std::uint32_t> held;
  for (const workspace::Project& p : ws.projects)
    for (const workspace::Agent& a : p.agents)
      if (a.port_slot) held.insert(*a.port_slot);
  std::uint32_t slot = 0;
  while (held.contains(slot)) ++slot;
  return slot;
}

// The metadata of `agent_id` in `ws`; none when no project holds it.
// `latches`, when given, counts a registered settle latch as durable.
inline std::optional<launch_prep::AttachMeta> attach_meta_for(const workspace::Workspace& ws,
                                                              std::string_view agent_id,
                                                              const new_thread::SettleLatches* latches = nullptr) {
  for (const workspace::Project& p : ws.projects) {
    for (const workspace::Agent& a : p.agents) {
      if (a.id != agent_id) continue;
      launch_prep::AttachMeta m = launch_prep::attach_fields(p, a);
      if (a.host_id) {
        launch_prep::HostConnection host{.host_id = *a.host_id, .ssh_target = {}, .control_path = {},
                                         .remote_base_root = std::nullopt};
        for (const workspace::Host& h : ws.hosts)
          if (h.id == *a.host_id) {
            host.ssh_target = h.alias;
            host.remote_base_root = h.remote_base_root;
          }
        m.host = std::move(host);
      }
      const bool latched = latches != nullptr && latches->holds(a.id);
      m.has_durable_slot = a.port_slot && (a.preparation != "pending" || latched || a.target_locked);
      m.slot = a.port_slot ? *a.port_slot : lowest_free_slot(ws);
      return m;
    }
  }
  return std::nullopt;
}

}  // namespace launch_prep_testing
