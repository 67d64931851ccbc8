#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/host_links/attach.hpp"
#include "agents-plugin/agents/hosts/host_links/forwards.hpp"
#include "agents-plugin/agents/hosts/host_links/registries.hpp"
#include "agents-plugin/agents/hosts/pty_app/pty_app.hpp"
#include "agents-plugin/agents/threads/removal/parts.hpp"
#include "agents-plugin/agents/creation/seed_plans/seed_plans.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/proctree/proctree.hpp"

namespace removal {
namespace {

namespace tg = thread_gate;
using enginelog::value;

constexpr auto kTreeGrace = std::chrono::seconds(2);

// The one place a host's lists change: the host's record under the write
// guard, changed by `edit` (false: nothing to save). `label` names the
// caller in the warnings; true when the change was saved.
template <class Edit>
bool td_edit_host(store::Backend& store, std::string_view host_id, std::string_view label, Edit edit) {
  auto guard = store.lock_for_write();
  if (!guard) {
    applog::warn(fmt::format("{}:", label), fmt::format("workspace unavailable host_id={}: {}", value(host_id),
                                                        enginelog::escaped(guard.error().text())));
    return false;
  }
  workspace::Workspace copy = guard->workspace();
  workspace::Host* host = workspace::find_host(std::span(copy.hosts), host_id);
  if (!host || !edit(*host)) return false;
  if (auto saved = store::save_copy(*guard, copy); !saved) {
    applog::warn(fmt::format("{}:", label),
                 fmt::format("save failed host_id={}: {}", value(host_id), enginelog::escaped(saved.error().text())));
    return false;
  }
  guard->workspace() = std::move(copy);
  return true;
}

bool td_append_unique(std::vector<std::string>& list, std::string_view entry) {
  if (std::find(list.begin(), list.end(), entry) != list.end()) return false;
  list.emplace_back(entry);
  return true;
}

// Runs one admitted cleanup; its refusal's name, or none when it finished.
std::optional<std::string_view> td_run(const std::shared_ptr<cleanup::CleanupOp>& op) {
  auto ran = std::move(*op).run();
  if (ran) return std::nullopt;
  return refusal_code_str(cleanup::refusal_of(ran.error()));
}

}  // namespace

void mark_session_orphaned(store::Backend& store, std::string_view host_id, std::string_view session) {
  const bool saved = td_edit_host(store, host_id, "mark_session_orphaned", [&](workspace::Host& host) {
    return td_append_unique(host.orphaned_sessions, session);
  });
  if (saved) {
    applog::info("session.orphaned", fmt::format("host_id={} (deferred to reconnect sweep)", value(host_id)));
  }
}

void mark_project_orphaned(store::Backend& store, std::string_view host_id, std::string_view project_id) {
  bool listed = false;
  std::uint64_t entries = 0;
  const bool saved = td_edit_host(store, host_id, "mark_project_orphaned", [&](workspace::Host& host) {
    const bool added = td_append_unique(host.orphaned_projects, project_id);
    listed = !added;
    entries = host.orphaned_projects.size() + host.orphaned_clones.size();
    return added;
  });
  if (saved) {
    applog::info("project.orphaned", fmt::format("host_id={} (deferred to reconnect sweep)", value(host_id)));
  }
  if (saved || listed) cleanup::log_deferred(host_id, entries);
}

void clear_seeded_project(store::Backend& store, std::string_view host_id, std::string_view project_id) {
  auto guard = store.lock_for_write();
  if (!guard) return;
  workspace::Workspace copy = guard->workspace();
  workspace::Host* host = workspace::find_host(std::span(copy.hosts), host_id);
  if (!host || std::erase(host->seeded_projects, project_id) == 0) return;
  if (auto saved = store::save_copy(*guard, copy); !saved) {
    applog::warn("clear_seeded_project:",
                 fmt::format("save failed host_id={}: {}", value(host_id), enginelog::escaped(saved.error().text())));
    return;
  }
  guard->workspace() = std::move(copy);
}

TextResult teardown_project(agents_plugin::AppState& state, store::Backend& store, const TeardownHooks& hooks,
                            tg::ProjectFacts facts) {
  const std::string& project_id = facts.project_id;
  {
    auto ws = state.store().workspace.lock();
    if (!workspace::find_project(std::span<const workspace::Project>(ws->projects), project_id)) {
      return std::unexpected(std::string("project not found"));
    }
  }

  proctree::Snapshot tree;
  std::set<std::string, std::less<>> unreachable;
  for (const tg::TeardownRecord& agent : facts.agents) {
    if (hooks.unload_live) hooks.unload_live(agent.agent_id, "agentClosed");
    const std::string main = workspace::session_name(project_id, agent.agent_id);
    const std::string shell = workspace::shell_session_name(project_id, agent.agent_id);
    tree.merge(host_links::session_process_snapshot(shell, !agent.host, main));

    const transport::Transport target = host_links::transport_for_host(agent.host);
    auto killed = tmux::kill_session(target, main);
    if (!killed) {
      applog::warn(fmt::format("kill_session({})", main),
                   fmt::format("failed: {}", enginelog::escaped(killed.error())));
    }
    if (agent.host && killed && *killed == tmux::CallOutcome::TransportFailure) {
      mark_session_orphaned(store, agent.host->id, main);
      unreachable.insert(agent.host->id);
    }
    if (agent.host && unreachable.contains(agent.host->id)) {
      mark_session_orphaned(store, agent.host->id, shell);
    } else if (auto shell_killed = tmux::kill_session(target, shell); !shell_killed) {
      applog::debug("gui.shell_kill_skipped",
                    fmt::format("agent={}: {}", value(agent.agent_id), enginelog::escaped(shell_killed.error())));
    }
    if (agent.host && agent.port_slot) {
      host_links::close_agent_port_forward(state.masters, agent.agent_id, *agent.host,
                                           tg::agent_port(*agent.port_slot));
    }
  }
  if (!tree.empty()) {
    const proctree::TreeKill kill = proctree::terminate_tree(tree, kTreeGrace);
    applog::info("agent.tree_swept",
                 fmt::format("agent=project:{} tree={} groups={} pids={} outcome={}", value(project_id), tree.size(),
                             kill.groups, kill.pids, proctree::outcome_word(kill.outcome)));
  }
  std::vector<std::string> agent_ids;
  for (const tg::TeardownRecord& agent : facts.agents) agent_ids.push_back(agent.agent_id);
  pty_app::drop_active_if_owned_by_agents(state, agent_ids);

  std::vector<std::string> attachments;
  {
    auto guard = store.lock_for_write();
    if (!guard) return std::unexpected(guard.error().text());
    workspace::Workspace copy = guard->workspace();
    auto it = std::find_if(copy.projects.begin(), copy.projects.end(),
                           [&](const workspace::Project& p) { return p.id == project_id; });
    if (it != copy.projects.end()) {
      for (const workspace::Task& task : it->tasks) {
        for (const workspace::Attachment& attachment : task.attachments) attachments.push_back(attachment.path);
      }
      copy.projects.erase(it);
      if (auto saved = store::save_copy(*guard, copy); !saved) return std::unexpected(saved.error().text());
      guard->workspace() = std::move(copy);
    }
  }

  std::shared_ptr<cleanup::CleanupOp> local;
  std::vector<std::shared_ptr<cleanup::CleanupOp>> remote;
  for (auto& op : facts.admitted) {
    if (!op) continue;
    if (op->footprint().host == kLocalHost) {
      local = std::move(op);
    } else {
      remote.push_back(std::move(op));
    }
  }
  if (local) {
    std::vector<std::string> clone_ids;
    for (const tg::TeardownRecord& agent : facts.agents) {
      if (!agent.host && !agent.in_place) clone_ids.push_back(agent.agent_id);
    }
    std::sort(clone_ids.begin(), clone_ids.end());
    clone_ids.erase(std::unique(clone_ids.begin(), clone_ids.end()), clone_ids.end());
    std::vector<std::shared_ptr<tg::Guard>> guards;
    std::vector<std::unique_lock<tg::Guard>> held;
    for (const std::string& id : clone_ids) {
      guards.push_back(tg::clone_guard_for(state.gates, id));
      held.emplace_back(*guards.back());
      tg::take_pending_spare_reset(state.gates.pending_spare_reset, id);
    }
    const auto spare_guard = tg::spare_guard_for(state.gates, project_id);
    std::lock_guard spare_held(*spare_guard);
    if (auto refused = td_run(local)) {
      applog::warn("project_remove:", fmt::format("local teardown interrupted project={} reason={} (marker kept; the "
                                                  "next cleanup on this machine or the next startup resumes it)",
                                                  value(project_id), *refused));
    } else {
      applog::info("project_remove:", fmt::format("local clones removed project={}", value(project_id)));
    }
  }
  for (const auto& op : remote) {
    const std::string host_id = op->footprint().host;
    {
      const auto guard = tg::remote_base_guard_for(state.gates, host_id, project_id);
      std::lock_guard held(*guard);
      if (auto refused = td_run(op)) {
        applog::warn("project_remove:",
                     fmt::format("remote project teardown interrupted (orphaned, swept later) host_id={} reason={}",
                                 value(host_id), *refused));
        mark_project_orphaned(store, host_id, project_id);
      } else {
        applog::info("project_remove:", fmt::format("remote project dirs torn down host_id={}", value(host_id)));
      }
    }
    clear_seeded_project(store, host_id, project_id);
  }
  for (const std::string& host_id : facts.deferred_hosts) {
    applog::info("project_remove:", fmt::format("remote project teardown deferred host_id={}", value(host_id)));
  }

  if (hooks.delete_attachments) hooks.delete_attachments(attachments);
  seed_plans::forget_cached_seed_plan(state, project_id);
  {
    std::lock_guard held(state.seed_plans.locks_mutex);
    state.seed_plans.locks.erase(project_id);
  }
  applog::info("project.removed", fmt::format("project_id={} agent_count={} lossy_count={}", value(project_id),
                                              facts.agents.size(), facts.lossy_count));
  return {};
}

}  // namespace removal
