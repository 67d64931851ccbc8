/*
 * Carries out a project merge in two passes over the records with the session renames in between.
 * The first pass, under the workspace mutex, only checks and plans, and turns the plan into rename
 * entries that own their data. The sessions are then renamed with no lock held, and the second
 * pass checks and plans afresh on a copy of the records under the write guard, saves that copy and
 * swaps it in. The list of sessions that were really renamed links the two halves: if the second
 * pass fails, it is what gets undone.
 */
#include "agents-plugin/workspace_store/project_merge/merge.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/workspace_store/cleanup_admission/admission.hpp"
#include "agents-plugin/workspace_store/project_merge/hosts.hpp"
#include "agents-plugin/workspace_store/project_merge/plan.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "agents-plugin/workspace_store/workspace/ops.hpp"
#include "engine/enginelog/escape.hpp"

namespace project_merge {

namespace {

transport::Transport pm_box(const RenameEntry& entry) {
  if (!entry.host) return transport::Transport::local();
  return transport::Transport::ssh(entry.host->alias, entry.host->control_path);
}

// Renames the remembered sessions back, last first; logs what failed.
void pm_rollback(const std::vector<const RenameEntry*>& renamed) {
  std::size_t back = 0;
  std::size_t failed = 0;
  // Going backwards frees each name before an earlier entry needs it: after a to b and then c to
  // a, the undo must do a to c first, or b could not become a again.
  for (auto it = renamed.rbegin(); it != renamed.rend(); ++it) {
    const RenameEntry& entry = **it;
    const auto outcome = tmux::rename_session(pm_box(entry), entry.new_name, entry.old_name);
    if (outcome && *outcome == tmux::CallOutcome::Succeeded) {
      ++back;
      continue;
    }
    // A session that can't be renamed back is counted and logged, and the loop goes on so that the
    // others still get their old names.
    ++failed;
    std::string reason;
    if (!outcome)
      reason = fmt::format("{:?}", outcome.error());
    else
      reason = *outcome == tmux::CallOutcome::TransportFailure ? "unreachable" : "noSession";
    applog::warn("project.merge_rename_rollback_failed",
                 fmt::format("from={} to={} err={}", entry.new_name, entry.old_name, reason));
  }
  applog::info("project.merge_rename_rollback", fmt::format("renamed_back={} failed={}", back, failed));
}

}  // namespace

// Checks and plans for itself instead of taking a plan from the caller, since the records may have
// changed while the sessions were being renamed. Refusals up to the plan leave `ws` as it was;
// once the source is erased, an error leaves it half changed, so callers should pass a copy they
// can drop.
std::expected<void, std::string> merge_projects_locked(workspace::Workspace& ws, std::string_view source_id,
                                                       std::string_view target_id) {
  if (auto refused = cleanup::admit_new_thread(ws, source_id)) return std::unexpected(std::move(*refused));
  if (auto refused = cleanup::admit_new_thread(ws, target_id)) return std::unexpected(std::move(*refused));
  const workspace::Project* source_at =
      workspace::find_project(std::span<const workspace::Project>(ws.projects), source_id);
  if (!source_at) return std::unexpected(std::string("project not found"));
  const workspace::Project* target_at =
      workspace::find_project(std::span<const workspace::Project>(ws.projects), target_id);
  if (!target_at) return std::unexpected(std::string("project not found"));
  auto plan = plan_merge(*source_at, *target_at);
  if (!plan) return std::unexpected(std::move(plan.error()));

  const auto at = std::find_if(ws.projects.begin(), ws.projects.end(), [&](const auto& p) { return p.id == source_id; });
  workspace::Project source = std::move(*at);
  // Erasing shifts the later projects down, so `source_at` and `target_at` must not be used from
  // here on; the target is looked up again below.
  ws.projects.erase(at);

  std::vector<std::string> clone_paths;
  for (const auto& a : source.agents)
    if (a.clone_path) clone_paths.push_back(*a.clone_path);
  // The returned list holds copies of the host ids, so the host records can be edited inside the
  // loop. For source "p2", a clone at /srv/vy/clones/p2/r1 makes a host rooted at /srv/vy keep its
  // folders, while one rooted at /srv/other gets "p2" added to its orphans.
  for (const auto& [host_id, orphaned] : merge_touched_hosts(ws.hosts, source.id, clone_paths, source.id)) {
    workspace::Host* host = workspace::find_host(std::span<workspace::Host>(ws.hosts), host_id);
    if (!host) continue;
    std::erase(host->seeded_projects, source.id);
    if (orphaned) {
      // The id may already be listed, and a second entry is not wanted.
      if (std::find(host->orphaned_projects.begin(), host->orphaned_projects.end(), source.id) ==
          host->orphaned_projects.end())
        host->orphaned_projects.push_back(source.id);
      applog::info("project.merge_base_orphaned", fmt::format("source_id={} host_id={}", enginelog::value(source.id),
                                                              enginelog::value(host->id)));
    } else {
      applog::warn("project.merge_base_retained",
                   fmt::format("source_id={} host_id={} reason=clone-in-tree", enginelog::value(source.id),
                               enginelog::value(host->id)));
    }
  }

  for (auto& agent : source.agents) {
    // Agents are matched to their move by id. One without a new slot in the plan keeps the slot it
    // has, or none.
    for (const auto& move : plan->moves) {
      if (move.agent != agent.id) continue;
      agent.label = move.label;
      if (move.new_port_slot) agent.port_slot = *move.new_port_slot;
      break;
    }
  }
  for (auto& task : source.tasks) task.project_id = std::string(target_id);

  workspace::Project* target = workspace::find_project(std::span<workspace::Project>(ws.projects), target_id);
  // Also reached when both ids are the same, because the only match was erased above.
  if (!target) return std::unexpected(std::string("project not found"));
  // Labels, slots and project ids have to be set before this point, as the records are moved out
  // here. They go after the target's own, whose order is kept.
  std::move(source.agents.begin(), source.agents.end(), std::back_inserter(target->agents));
  std::move(source.tasks.begin(), source.tasks.end(), std::back_inserter(target->tasks));
  target->baseline_globs.insert(target->baseline_globs.end(), plan->baseline_globs_to_add.begin(),
                                plan->baseline_globs_to_add.end());
  target->promote_ignore_globs.insert(target->promote_ignore_globs.end(), plan->promote_ignore_globs_to_add.begin(),
                                      plan->promote_ignore_globs_to_add.end());
  return {};
}

std::expected<MergeResult, std::string> project_merge_rename(store::AppState& state, const store::AppHandle& app,
                                                             std::string_view source_id, std::string_view target_id,
                                                             const std::vector<RenameEntry>& entries) {
  MergeResult result;
  // Points into `entries`, which therefore must stay unchanged until the rollback is over.
  std::vector<const RenameEntry*> renamed;
  for (const RenameEntry& entry : entries) {
    const auto outcome = tmux::rename_session(pm_box(entry), entry.old_name, entry.new_name);
    // No outcome stops the merge. An error is logged, an unreachable host is counted, and anything
    // else but success, such as a session that isn't running, passes silently. Only successes are
    // remembered, so the rollback never touches a session that kept its name.
    if (!outcome) {
      applog::warn("project.merge_rename_failed", fmt::format("err={:?}", outcome.error()));
    } else if (*outcome == tmux::CallOutcome::Succeeded) {
      renamed.push_back(&entry);
      ++result.sessions_renamed;
    } else if (*outcome == tmux::CallOutcome::TransportFailure) {
      ++result.sessions_unreachable;
    }
  }

  // The store steps; the write guard goes when they end, before any
  // session is renamed back.
  auto store_steps = [&]() -> std::expected<void, std::string> {
    auto guard = store::lock_for_write(state, app);
    if (!guard) return std::unexpected(guard.error().text());
    // The change is made on a copy and put in place only once it is saved,
    // so a refused save leaves the held records as the file has them.
    workspace::Workspace merged = guard->workspace();
    if (auto done = merge_projects_locked(merged, source_id, target_id); !done) return done;
    // Done before the target is copied into the result, so the saved record and the returned one
    // agree.
    workspace::mark_availability(merged);
    const workspace::Project* target =
        workspace::find_project(std::span<const workspace::Project>(merged.projects), target_id);
    if (!target) return std::unexpected(std::string("project not found"));
    // A copy, because `merged` is still needed for the save and is then moved into the held
    // records.
    result.target = *target;
    if (auto saved = store::save_copy(*guard, merged); !saved) return std::unexpected(saved.error().text());
    guard->workspace() = std::move(merged);
    return {};
  };
  if (auto done = store_steps(); !done) {
    pm_rollback(renamed);
    return std::unexpected(std::move(done.error()));
  }
  return result;
}

std::expected<workspace::Project, std::string> project_merge_into(store::AppState& state,
                                                                  const store::AppHandle& app,
                                                                  std::string_view source_id,
                                                                  std::string_view target_id) {
  if (source_id == target_id) return std::unexpected(std::string("a project cannot be merged into itself"));
  std::vector<RenameEntry> entries;
  std::size_t agents = 0;
  {
    // The lock lasts to the end of this block. `source`, `target` and the host pointers refer to
    // records it guards, so only the entries and the agent count leave the block.
    auto ws = state.workspace.lock();
    const workspace::Project* source =
        workspace::find_project(std::span<const workspace::Project>(ws->projects), source_id);
    const workspace::Project* target =
        workspace::find_project(std::span<const workspace::Project>(ws->projects), target_id);
    if (!source || !target) return std::unexpected(std::string("project not found"));
    if (auto refused = cleanup::admit_new_thread(*ws, source_id)) return std::unexpected(std::move(*refused));
    if (auto refused = cleanup::admit_new_thread(*ws, target_id)) return std::unexpected(std::move(*refused));
    auto plan = plan_merge(*source, *target);
    if (!plan) return std::unexpected(std::move(plan.error()));
    agents = plan->moves.size();
    for (const auto& move : plan->moves) {
      std::optional<transport::HostConn> conn;
      if (move.host) {
        if (const workspace::Host* host =
            workspace::find_host(std::span<const workspace::Host>(ws->hosts), *move.host)) {
          if (auto made = transport::host_conn(*host)) conn = std::move(*made);
        }
      }
      // An agent can have several sessions, so `conn` is copied into each entry and not moved.
      for (const auto& [old_name, new_name] : move.session_renames) entries.push_back({old_name, new_name, conn});
    }
  }
  // The session names are fixed by the plan made above, while labels, slots and globs come from
  // the one made again under the write guard.
  auto merged = project_merge_rename(state, app, source_id, target_id, entries);
  if (!merged) return std::unexpected(std::move(merged.error()));
  applog::info("project.merged", fmt::format("source_id={} target_id={} agents={} sessions_renamed={} "
                                             "sessions_unreachable={}",
                                             enginelog::value(source_id), enginelog::value(target_id), agents,
                                             merged->sessions_renamed, merged->sessions_unreachable));
  // The explicit move is needed because a member of a local object is not moved on return by
  // itself.
  return std::move(merged->target);
}

}  // namespace project_merge
