/*
 * Removes an agent for good: it claims the agent, makes sure that nothing of it still runs, copies
 * the wanted files into the project, and then drops its record and deletes its clone.
 * agent_remove_in drives these steps under the agent's lifecycle lock, working from one snapshot
 * of the shared workspace state. Up to the end of the promotion a failure gives back the claim
 * this call took and leaves the record in place. From teardown_rest on the removal is committed,
 * and a failed step keeps that claim. The order matters throughout, since the clone may go only
 * after its processes have ended and its files are out.
 */
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/agent_ownership/owners.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/threads/removal/parts.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/sides/baseline/baseline_capture.hpp"
#include "agents-plugin/clones/removal/cleanup/markers.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "agents-plugin/workspace_store/workspace/ops.hpp"
#include "engine/enginelog/escape.hpp"

namespace removal {
namespace {

namespace tg = thread_gate;
namespace ao = agent_ownership;
using enginelog::value;


// Logs the refusal, gives the lease back and answers `error`.
std::unexpected<std::string> ar_refuse(std::string_view agent_id, ao::OwnershipLease& lease, std::string error,
                                       std::string_view detail) {
  // The log gets only the code while the caller gets the whole text: "agentOwnedElsewhere:Vantory"
  // is logged as reason=agentOwnedElsewhere. The error must be moved last, because reason_of still
  // reads it here.
  log_agent_refused(agent_id, reason_of(error), detail);
  std::move(lease).refused();
  return std::unexpected(std::move(error));
}

// Takes the agent and its tasks out of the workspace and saves; the removed
// tasks' attachment paths, in task order.
std::expected<std::vector<std::string>, std::string> ar_drop_record(store::Backend& store,
                                                                    std::string_view project_id,
                                                                    std::string_view agent_id) {
  // The write guard is held to the end, so no other writer can come between reading the workspace,
  // saving it and replacing it in memory.
  auto guard = store.lock_for_write();
  if (!guard) return std::unexpected(guard.error().text());
  // All edits go to a copy. If the save fails, the workspace in memory is still the one that was
  // there before.
  workspace::Workspace copy = guard->workspace();
  workspace::Project* project = workspace::find_project(std::span(copy.projects), project_id);
  if (!project) return std::unexpected(std::string("project not found"));
  // An agent that is already gone is not an error here; its tasks are still taken out and the
  // result saved.
  if (const auto position = workspace::agent_position(project->agents, agent_id)) {
    project->agents.erase(project->agents.begin() + static_cast<std::ptrdiff_t>(*position));
  }
  std::vector<std::string> attachments = workspace::remove_agent_tasks(project->tasks, agent_id);
  if (auto saved = store::save_copy(*guard, copy); !saved) return std::unexpected(saved.error().text());
  // Memory follows only after the save has succeeded. The project pointer leads into the copy and
  // must not be used after this move.
  guard->workspace() = std::move(copy);
  return attachments;
}

// The files that reach the project before the clone goes: the chosen ones
// and, when a pending baseline is applied, the clone's baseline files.
std::vector<std::string> kept_files(const RemovalFacts& facts, const Promotion& promotion,
                                    const std::vector<std::string>& baseline_globs) {
  std::vector<std::string> kept = promotion.files;
  if (promotion.baseline && facts.thread.clone_path) {
    // The set sorts the glob matches and holds each once. A chosen file that also matches a glob
    // still stands in the result twice.
    std::set<std::string> names;
    agents::clone::baseline_glob_files(*facts.thread.clone_path, baseline_globs, names);
    kept.insert(kept.end(), names.begin(), names.end());
  }
  return kept;
}

}  // namespace

std::expected<AgentSnapshot, std::string> agent_snapshot(agents_plugin::AppState& state, std::string_view project_id,
                                                         std::string_view agent_id) {
  // project points into the locked workspace, so the lock has to last until the snapshot is built.
  auto ws = state.store().workspace.lock();
  const workspace::Project* project =
      workspace::find_project(std::span<const workspace::Project>(ws->projects), project_id);
  if (!project) return std::unexpected(std::string("project not found"));
  const auto position = workspace::agent_position(project->agents, agent_id);
  if (!position) return std::unexpected(std::string("agent not found"));
  return AgentSnapshot{facts_of(*project, project->agents[*position], std::span<const workspace::Host>(ws->hosts)),
                       project->promote_ignore_globs, project->baseline_globs};
}

RemoveResult agent_remove_in(tg::ThreadHost& host, agents_plugin::AppState& state, store::Backend& store,
                             std::string_view project_id, std::string_view agent_id,
                             const Promotion& promotion, const Assessed& assessed) {
  const std::vector<std::string>& promote_files = promotion.files;
  // The shared pointer is declared before the lock on it, so the mutex outlives the unlock at the
  // end of the call.
  const std::shared_ptr<tg::LifecycleLock> lifecycle = tg::lifecycle_lock(state.gates, agent_id);
  std::unique_lock lifecycle_held(*lifecycle);

  // Read only once the lifecycle lock is held: a second removal of the same agent waits above and
  // then gets "agent not found" here, instead of working from old facts.
  auto snapshot = agent_snapshot(state, project_id, agent_id);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  const RemovalFacts& facts = snapshot->facts;
  const tg::ScanRequest scan_request = scan_request_for(facts);

  ao::Owners& owners = state.ownership.owners;
  ao::OwnershipLease lease(owners);
  // Has to be asked before the claim, since afterwards the answer would be yes in both cases.
  const bool held = owners.holds(agent_id);
  const ao::OwnersDir owners_dir = host.owners_dir();
  if (auto claim_error = ao::claim_outcome_error(owners.decide_claim(owners_dir, agent_id, ao::ClaimMode::Own))) {
    return ar_refuse(agent_id, lease, std::move(*claim_error), "claim");
  }
  // Only a claim taken by this call goes on the lease. One that was held before is not the lease's
  // to give back, so it survives a refusal.
  if (!held) lease.claimed.emplace_back(agent_id);
  if (owners.pin(agent_id)) lease.pinned.emplace_back(agent_id);

  if (auto peer = host.peer_check()) return ar_refuse(agent_id, lease, std::string(kUnconfirmed), *peer);
  if (auto release = host.release_for_close(agent_id)) {
    return ar_refuse(agent_id, lease, std::string(kUnconfirmed), *release);
  }

  // Sessions are ended before the scan, which would otherwise find the agent's own processes and
  // refuse.
  host.end_sessions(facts.thread);
  auto scan = tg::scan_settled(host, scan_request);
  if (!scan) return ar_refuse(agent_id, lease, std::string(kUnconfirmed), scan.error());
  // A scan that failed and a scan that found processes refuse with the same code; only the logged
  // detail tells them apart.
  if (!scan->clear()) {
    applog::warn("thread.scan_found", fmt::format("agent={} count={}", value(agent_id), scan->live.size()));
    return ar_refuse(agent_id, lease, std::string(kUnconfirmed), "processRunning");
  }
  // Nothing of the agent can write any more: what it wrote since the person
  // was told nothing would be lost refuses the removal.
  if (assessed.no_loss && clone_loses_work(*snapshot, kept_files(facts, promotion, snapshot->baseline_globs))) {
    return ar_refuse(agent_id, lease, std::string(kWorkChanged), "reassessed");
  }

  tg::RemovalPlan plan;
  plan.facts = facts.thread;
  // Empty when there is no clone of the agent's to clean up, such as for an agent in place or one
  // whose host record is gone. The plan then goes to delete_clone without a cleanup.
  std::optional<cleanup::Footprint> footprint = clone_footprint(facts);
  // A clone path that is not the agent's own clone folder (outside the
  // projects folder, a project's whole clone folder, a sibling's) stays.
  std::optional<tg::KeptClone> kept_outside;
  // Reading clone_path here relies on clone_kept giving a reason only when a path is set.
  if (const auto reason = clone_kept(facts)) kept_outside = tg::KeptClone{*facts.thread.clone_path, std::string(*reason)};
  if (footprint) {
    cleanup::CleanupEnv* env = host.cleanup_env();
    if (!env) return ar_refuse(agent_id, lease, std::string(kUnconfirmed), "noCleanupEnvironment");
    // A marker already recorded for this host is dealt with before a new cleanup begins. If it
    // belongs to a live peer, begin still refuses with cleanupInProgress. The footprint is moved
    // away right after, so its host has to be read here.
    if (cleanup::has_host_marker(store.read_through().settings.extra, footprint->host)) {
      cleanup::resume(*env, store, footprint->host);
    }
    auto begun = cleanup::begin(*env, store, std::move(*footprint));
    if (!begun) {
      const cleanup::Refusal refusal = cleanup::refusal_of(begun.error());
      return ar_refuse(agent_id, lease, cleanup_refusal_code(refusal), refusal_code_str(refusal));
    }
    plan.cleanup = std::make_shared<cleanup::CleanupOp>(std::move(*begun));
  }

  // the baseline first, then the chosen files; a copy that fails keeps everything
  for (const bool baseline : {true, false}) {
    // An agent in place skips both passes, as it works in the project itself. The baseline pass
    // runs only if asked for, the other only if files were chosen.
    if (facts.in_place || (baseline ? !promotion.baseline : promote_files.empty())) continue;
    const tg::PromotionOutcome outcome =
        baseline ? host.promote_baseline(facts.thread) : host.promote(facts.thread, promote_files);
    if (!outcome.complete) {
      applog::warn(baseline ? "agent_resolve_baseline.promotion_incomplete" : "agent_remove.promotion_incomplete",
                   fmt::format("agent={} failed={}", value(agent_id), outcome.failed.size()));
      // The admitted cleanup is given up first, which takes its marker back, and then the lease.
      // The clone is untouched, so the removal can be tried again.
      plan.cleanup.reset();
      std::move(lease).refused();
      return std::unexpected(outcome.command_error());
    }
  }

  // From here on the removal is committed: a failure keeps the claims this
  // removal took (the lease only unpins) and drops the cleanup unrun.
  if (auto rest = host.teardown_rest(facts.thread); !rest) return std::unexpected(std::move(rest.error()));
  // The record goes before the clone: if the save fails, the call returns with the clone still
  // there.
  auto attachments = ar_drop_record(store, project_id, agent_id);
  if (!attachments) return std::unexpected(std::move(attachments.error()));

  if (auto refreshed = host.history_refresh(facts.thread); !refreshed) {
    applog::info("agent_remove.history_refresh",
                 fmt::format("agent={} outcome={}", value(agent_id), value(refreshed.error())));
  }
  std::optional<tg::KeptClone> kept = host.delete_clone(agent_id, std::move(plan));
  // The reason found before the deletion began takes the place of whatever delete_clone reports.
  if (kept_outside) kept = std::move(kept_outside);
  if (kept) {
    applog::warn("agent_remove.clone_kept", fmt::format("agent={} path={} reason={} detail={}", value(agent_id),
                                                        value(kept->path), value(kept->reason), value(kept->detail)));
  }
  // Ends the claim. The result of finish_close is dropped on purpose, because record and clone
  // have been dealt with by then and an error would report a finished removal as failed.
  std::move(lease).closed();
  (void)host.finish_close(project_id, *attachments);
  return kept;
}

// Walks the candidates in project order and stops at the first with this id, so an agent listed in
// two projects gets the session of the earlier one. The workspace lock is held for the whole walk,
// which reads the locked projects.
std::optional<idle_reap::ReapCandidate> agent_session_target(agents_plugin::AppState& state,
                                                             std::string_view agent_id) {
  auto ws = state.store().workspace.lock();
  auto walk = idle_reap::reap_candidates(ws->projects);
  while (auto next = walk.next())
    if (next->agent_id == agent_id) return next;
  return std::nullopt;
}

}  // namespace removal
