/*
 * Moves an agent to another host or back to this computer in one blocking pass: refuse, quiet the
 * old place, clean it up, then write the new target. `gui_set_target_blocking` drives the pass
 * under the agent's two locks and works from a snapshot of the record taken at the start. Refusals
 * before the claim return directly, while those between the claim and the handover of the old
 * place go through `refuse_target_change`, which gives the claim back. The stored record changes
 * in `target_change_apply`, after the old place has been handed to `discard_leaving`, so a refusal
 * before that leaves the agent recorded where it was.
 */
#include "agents-plugin/agents/threads/target_move/target_move.hpp"

#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/host_cleanup/operation.hpp"
#include "agents-plugin/agents/state/host_cleanup/refusal_of.hpp"
#include "agents-plugin/agents/threads/removal/removal.hpp"
#include "agents-plugin/agents/creation/session_snapshot/host_clients.hpp"
#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "agents-plugin/agents/launch/session_takeover/takeover_surface.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/removal/cleanup/refusal.hpp"
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/workspace_store/cleanup_admission/admission.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "agents-plugin/workspace_store/workspace/ops.hpp"
#include "engine/enginelog/escape.hpp"

namespace gui {
namespace {

namespace tg = thread_gate;
namespace ao = agent_ownership;
using enginelog::value;

constexpr std::string_view kTmLocal = "local";

std::string_view tm_label(const std::optional<std::string>& host_id) {
  return host_id ? std::string_view(*host_id) : kTmLocal;
}

// For refusals decided before any claim is made: there is nothing to give back, so logging is
// enough.
void tm_refused_early(std::string_view agent_id, std::string_view reason) {
  applog::info("gui.target_refused", fmt::format("agent={} reason={}", value(agent_id), reason));
}

// Finishes the interrupted cleanups of one side before the move touches it.
void tm_resume(tg::ThreadHost& host, store::Backend& store, std::string_view label) {
  cleanup::CleanupEnv* env = host.cleanup_env();
  if (!env) return;
  // Resuming is skipped unless the stored settings hold a marker for this side, so the usual move
  // costs one read here.
  if (!cleanup::has_marker_to_resume(store.read_through().settings.extra, label)) return;
  cleanup::resume(*env, store, label);
}

}  // namespace

std::optional<transport::HostConn> target_host_conn(agents_plugin::AppState& state, std::string_view host_id) {
  // The record is copied out so that the workspace lock is released before the connection is built
  // from it.
  std::optional<workspace::Host> record;
  {
    auto ws = state.store().workspace.lock();
    if (const workspace::Host* h = workspace::find_host(std::as_const(ws->hosts), host_id)) record = *h;
  }
  if (!record) return std::nullopt;
  auto conn = transport::host_conn(*record);
  if (!conn) return std::nullopt;
  return std::move(*conn);
}

std::string refuse_target_change(const TargetRefusalContext& context, ao::OwnershipLease lease, std::string error,
                                 std::string_view detail) {
  // The reason is the code without its payload: `promotionIncomplete:<json>` logs as
  // `promotionIncomplete`, and an error with no colon is taken whole, because `find` then returns
  // `npos`. It is a view into `error`, so `error` must stay untouched until the logging is done.
  const std::string_view reason = std::string_view(error).substr(0, error.find(':'));
  applog::warn("gui.target_refused",
               fmt::format("agent={} reason={} detail={}", value(context.agent_id), reason, value(detail)));
  std::move(lease).refused();
  // An agent this instance owned before the move stays owned after a refusal; only ownership
  // gained during the move is released, and the log line appears only if there was something to
  // release.
  if (!context.held_at_start && context.state->ownership.owners.release(context.agent_id)) {
    applog::info("agent.owner", fmt::format("released agent={} reason=refused", value(context.agent_id)));
  }
  return error;
}

std::expected<workspace::Agent, std::string> target_change_apply(store::Backend& store, std::string_view project_id,
                                                                 std::string_view agent_id,
                                                                 const std::optional<std::string>& host_id,
                                                                 bool in_place) {
  auto guard = store.lock_for_write();
  if (!guard) return std::unexpected(guard.error().text());
  // The edits go into a copy, so the returns for a missing project or agent leave the guarded
  // workspace as it was.
  workspace::Workspace copy = guard->workspace();
  workspace::Project* project = workspace::find_project(std::span(copy.projects), project_id);
  if (!project) return std::unexpected(std::string("project not found"));
  const auto position = workspace::agent_position(project->agents, agent_id);
  if (!position) return std::unexpected(std::string("agent not found"));
  workspace::Agent& agent = project->agents[*position];
  agent.host_id = host_id;
  agent.in_place = in_place;
  // The clone, port slot and preparation belong to the old place and would mislead whoever starts
  // the agent at the new one.
  agent.clone_path.reset();
  agent.port_slot.reset();
  agent.preparation.reset();
  workspace::replace_session_id(agent, std::nullopt);
  // The guard saves what it holds: the copy goes in, and back out on failure
  // so that memory only holds what was saved.
  workspace::Workspace before = std::exchange(guard->workspace(), std::move(copy));
  if (auto saved = store::save(*guard); !saved) {
    guard->workspace() = std::move(before);
    return std::unexpected(saved.error().text());
  }
  // `project` and `agent` point into the copy that has been moved away, so the record is looked up
  // again in what the guard now holds.
  const workspace::Project* saved_project =
      workspace::find_project(std::span<const workspace::Project>(guard->workspace().projects), project_id);
  if (!saved_project) return std::unexpected(std::string("agent not found"));
  const auto saved_position = workspace::agent_position(saved_project->agents, agent_id);
  if (!saved_position) return std::unexpected(std::string("agent not found"));
  return saved_project->agents[*saved_position];
}

std::expected<workspace::Agent, std::string> gui_set_target_blocking(tg::ThreadHost& host,
                                                                     agents_plugin::AppState& state,
                                                                     store::Backend& store,
                                                                     std::string_view project_id,
                                                                     std::string_view agent_id,
                                                                     const std::optional<std::string>& host_id,
                                                                     const MoveConsent& consent) {
  // The lifecycle lock is taken before the spawn guard; other code that needs both must keep this
  // order or risk a deadlock. Each shared pointer is declared ahead of its lock, so the mutex
  // outlives the unlock.
  const std::shared_ptr<tg::LifecycleLock> lifecycle = tg::lifecycle_lock(state.gates, agent_id);
  std::unique_lock lifecycle_held(*lifecycle);
  const std::shared_ptr<tg::Guard> spawn_guard = tg::spawn_guard_for(state.gates, agent_id);
  std::lock_guard spawn_held(*spawn_guard);

  auto snapshot = snapshot_agent(state, project_id, agent_id);
  if (!snapshot) return std::unexpected(snapshot.error());
  // This refers to the snapshot and not to the store, so it still describes the old place after
  // `target_change_apply` has rewritten the stored record. The cleanup facts and the final log
  // line rely on that.
  const workspace::Agent& agent = snapshot->agent;

  // This computer needs no lookup and counts as known. The workspace lock covers just the search
  // and is dropped before the slower steps.
  bool host_known = true;
  if (host_id) {
    auto ws = state.store().workspace.lock();
    host_known = workspace::find_host(std::as_const(ws->hosts), *host_id) != nullptr;
  }
  // The first match wins, so the order decides which code the caller sees: a terminal agent that
  // is also locked gets `notAGuiAgent`.
  std::optional<std::string_view> early;
  if (agent.ui_mode == workspace::UiMode::terminal) {
    early = "notAGuiAgent";
  } else if (agent.bare) {
    early = "bareIsLocalOnly";
  } else if (agent.target_locked) {
    early = "threadTargetLocked";
  } else if (!host_known) {
    early = "remoteHostNotReady";
  }
  if (early) {
    tm_refused_early(agent_id, *early);
    return std::unexpected(std::string(*early));
  }
  // Two empty ids are equal, so local to local also ends here, before any claim. The host check
  // has already run: an agent whose own host is no longer known gets `remoteHostNotReady`, even
  // when asked to stay there.
  if (agent.host_id == host_id) return agent;

  ao::Owners& owners = state.ownership.owners;
  // Read before the first `decide_claim`, since afterwards a claim made by this move could not be
  // told from one that stood earlier.
  const bool held_at_start = owners.holds(agent_id);
  const ao::OwnersDir owners_dir = host.owners_dir();
  const ao::ClaimOutcome first = owners.decide_claim(owners_dir, agent_id, ao::ClaimMode::Own);
  if (const auto* refused = std::get_if<ao::Refused>(&first)) {
    // Another owner has the agent, so a child still running on an engine this instance is already
    // connected to is asked to let go.
    if (auto client = existing_corrald_for_agent(state, agent_id))
      release_child_on_refusal(client, agent_id, host.release_wait());
    applog::warn("gui.target_refused", fmt::format("agent={} reason=agentOwnedElsewhere", value(agent_id)));
    return std::unexpected(ao::owned_elsewhere_error(refused->holder));
  }
  if (std::holds_alternative<ao::Unavailable>(first)) {
    applog::warn("gui.target_refused", fmt::format("agent={} reason=ownershipUnavailable", value(agent_id)));
    return std::unexpected(std::string("ownershipUnavailable"));
  }

  // The old place.
  const std::optional<transport::HostConn> old_conn =
      agent.host_id ? target_host_conn(state, *agent.host_id) : std::nullopt;
  // The folder the scan looks in: the project folder for an in-place agent, otherwise its clone.
  // It stays empty when the agent has neither.
  std::optional<std::string> thread_dir;
  if (agent.in_place) {
    thread_dir = snapshot->project_path.string();
  } else if (agent.clone_path) {
    thread_dir = agent.clone_path;
  }
  // `old_conn` is empty both for a local agent and for a host whose connection cannot be made, so
  // the request also says whether the agent is on a host.
  const tg::ScanRequest site{std::string(agent_id), thread_dir, old_conn, agent.host_id.has_value(), false};
  const TargetRefusalContext context{std::string(agent_id), held_at_start, &state};
  ao::OwnershipLease lease(owners);

  // Read again after the first decision: the lease lists the claim only if the second call made
  // it. One gained by the first call is given back through `held_at_start` instead.
  const bool held_before_claim = owners.holds(agent_id);
  if (auto claim_error = ao::claim_outcome_error(owners.decide_claim(owners_dir, agent_id, ao::ClaimMode::Own))) {
    return std::unexpected(refuse_target_change(context, std::move(lease), std::move(*claim_error), "claim"));
  }
  if (!held_before_claim) lease.claimed.emplace_back(agent_id);
  if (owners.pin(agent_id)) lease.pinned.emplace_back(agent_id);

  // Peers are checked first because a child held by a peer engine is not this one's to release.
  // The scan comes last, so that a child that was just released is not counted as still running.
  if (auto peer = host.peer_check()) {
    return std::unexpected(refuse_target_change(context, std::move(lease), "childReleaseUnconfirmed", *peer));
  }
  if (auto release = host.release_for_move(agent_id)) {
    return std::unexpected(refuse_target_change(context, std::move(lease), "childReleaseUnconfirmed", *release));
  }
  auto scan = tg::scan_settled(host, site);
  if (!scan) {
    return std::unexpected(refuse_target_change(context, std::move(lease), "childReleaseUnconfirmed", scan.error()));
  }
  if (!scan->clear()) {
    // the marked scan names its processes; the folder scan only counts them (pid 0)
    std::string pids;
    // Joins the ids with commas: processes 12 and 34 give `12,34`, and a single hit of the folder
    // scan gives `0`.
    for (const tg::LiveProcess& live : scan->live) pids += (pids.empty() ? "" : ",") + std::to_string(live.pid);
    applog::warn("thread.scan_found",
                 fmt::format("agent={} count={} pids={}", value(agent_id), scan->live.size(), pids));
    return std::unexpected(
        refuse_target_change(context, std::move(lease), "childReleaseUnconfirmed", "processRunning"));
  }
  // Nothing of the agent can write at its old place any more: what its clone
  // there holds is assessed as before a removal, and work it would lose
  // refuses the move until the person has seen it.
  auto leaving = removal::agent_snapshot(state, project_id, agent_id);
  if (!leaving) return std::unexpected(refuse_target_change(context, std::move(lease), leaving.error(), "assess"));
  // Kept files only count for what they cover: with an unpushed commit and an ignored notes file
  // in the clone, keeping the notes alone still refuses the move. Accepting the loss skips the
  // check.
  if (!consent.loss_accepted && removal::clone_loses_work(*leaving, consent.keep)) {
    return std::unexpected(refuse_target_change(context, std::move(lease), std::string(kMoveLosesWork), "assessed"));
  }

  // Both sides are resumed before `admit_target` reads the store, so it judges the state that
  // leftover cleanups end in.
  tm_resume(host, store, tm_label(agent.host_id));
  tm_resume(host, store, tm_label(host_id));

  {
    const workspace::Workspace view = store.read_through();
    const std::optional<std::string_view> target =
        host_id ? std::optional<std::string_view>(*host_id) : std::nullopt;
    if (auto admission = cleanup::admit_target(view, project_id, agent_id, target)) {
      return std::unexpected(refuse_target_change(context, std::move(lease), std::move(*admission), "destination"));
    }
  }

  // The side comes from the agent's old host, not from the requested one: going from h1 to this
  // computer leaves the `host` side.
  const tg::LeavingSide side = agent.host_id ? tg::LeavingSide::host : tg::LeavingSide::this_machine;
  host.end_leaving_sessions(agent_id, project_id, side);

  // The facts are copied now because the later write clears the clone path, port slot and session
  // id from the stored record.
  tg::RemovalPlan plan;
  plan.facts.project_id = std::string(project_id);
  plan.facts.agent_id = std::string(agent_id);
  plan.facts.clone_path = agent.clone_path;
  plan.facts.host = old_conn;
  plan.facts.host_id = agent.host_id;
  plan.facts.session_id = agent.claude_session_id;
  plan.facts.port_slot = agent.port_slot;
  {
    AgentRemovalFacts facts;
    facts.agent_id = std::string(agent_id);
    facts.in_place = agent.in_place;
    facts.clone_path = agent.clone_path;
    facts.host_id = agent.host_id;
    // Without a connection to the old host its clone is left to the host's sweep.
    if (agent.host_id && old_conn) facts.remote_base_root = old_conn->remote_base_root;
    // A local agent always gets its footprint worked out. An agent on a host gets one only with a
    // connection, and without it the move goes on with no cleanup of its own.
    std::optional<cleanup::Footprint> target = agent.host_id && !old_conn ? std::nullopt : clone_removal_target(facts);
    if (target) {
      cleanup::CleanupEnv* env = host.cleanup_env();
      // There is a clone to remove but nothing to remove it with, so the move is refused rather
      // than leaving the clone behind unnoticed.
      if (!env) {
        return std::unexpected(
            refuse_target_change(context, std::move(lease), "childReleaseUnconfirmed", "noCleanupEnvironment"));
      }
      auto begun = cleanup::begin(*env, store, std::move(*target));
      if (!begun) {
        const cleanup::Refusal refusal = cleanup::refusal_of(begun.error());
        return std::unexpected(refuse_target_change(context, std::move(lease), cleanup_refusal_code(refusal),
                                                    refusal_code_str(refusal)));
      }
      plan.cleanup = std::make_shared<cleanup::CleanupOp>(std::move(*begun));
    }
  }
  // the files the person chose go into the project folder before the clone goes
  if (!consent.keep.empty() && !agent.in_place) {
    const tg::PromotionOutcome kept = host.promote(leaving->facts.thread, consent.keep);
    if (!kept.complete) {
      applog::warn("gui.target_promotion_incomplete",
                   fmt::format("agent={} failed={}", value(agent_id), kept.failed.size()));
      // The cleanup begun above is dropped and `discard_leaving` is not reached, so the clone is
      // not handed over for removal while chosen files are still missing from the project folder.
      plan.cleanup.reset();
      return std::unexpected(refuse_target_change(context, std::move(lease), kept.command_error(), "promotion"));
    }
  }
  host.discard_leaving(agent_id, side, std::move(plan));

  // In place needs both this computer and a project without a git directory. A repository project
  // gives false here and the agent gets a clone of its own; a move to a host gives false as well.
  const bool in_place = !host_id && !agents::clone::has_git_dir(snapshot->project_path);
  auto applied = target_change_apply(store, project_id, agent_id, host_id, in_place);
  if (!applied) return std::unexpected(applied.error());

  // Runs after the write because it works from the ids alone and needs the stored record to show
  // the agent as local.
  if (!host_id) {
    if (auto provisioned = host.provision_local(project_id, agent_id); !provisioned) {
      return std::unexpected(provisioned.error());
    }
  }
  applog::info("gui.target_changed", fmt::format("agent={} from={} to={} in_place={}", value(agent_id),
                                                 value(tm_label(agent.host_id)), value(tm_label(host_id)), in_place));
  // This record was taken before `provision_local`, so a clone path stored by that call is not in
  // it; read the store to get it.
  return std::move(*applied);
}

}  // namespace gui
