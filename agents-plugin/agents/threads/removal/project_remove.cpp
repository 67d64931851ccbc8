/*
 * Removes a whole project in stages, each of which can refuse: it locks and claims the agents,
 * releases and scans them, admits the cleanups, compares the roster on disk, copies the chosen
 * files out and hands everything to the thread host for teardown. The lifecycle locks are held
 * from before the snapshot until the function returns, so the later stages work on one fixed list
 * of agents. A lease collects the claims and pins made on the way, and the admitted cleanups stay
 * unrun until the teardown gets them. The roster read and the deferral of hosts also stand on
 * their own, taking just a store.
 */
#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/agent_ownership/owners.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/threads/removal/parts.hpp"
#include "agents-plugin/agents/threads/removal/recheck.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/removal/cleanup/markers.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "engine/enginelog/escape.hpp"

namespace removal {
namespace {

namespace tg = thread_gate;
namespace ao = agent_ownership;
using enginelog::value;


void pr_log_refused(std::string_view project_id, std::string_view reason, std::string_view detail) {
  applog::warn("project_remove.refused", fmt::format("project={} reason={} detail={}", value(project_id),
                                                     value(reason), value(detail)));
}

// The project's agents as the workspace holds them now, in list order, with
// a copy of the project record.
struct PrSnapshot {
  workspace::Project project;
  std::vector<RemovalFacts> agents;
};

// Copies everything out under the workspace lock, so the result stays valid after the lock is
// released and the slow host calls later run without it.
std::expected<PrSnapshot, std::string> pr_snapshot(agents_plugin::AppState& state, std::string_view project_id) {
  auto ws = state.store().workspace.lock();
  const workspace::Project* project =
      workspace::find_project(std::span<const workspace::Project>(ws->projects), project_id);
  if (!project) return std::unexpected(std::string("project not found"));
  PrSnapshot snapshot{*project, {}};
  for (const workspace::Agent& agent : project->agents) {
    snapshot.agents.push_back(facts_of(*project, agent, std::span<const workspace::Host>(ws->hosts)));
  }
  return snapshot;
}

// Makes a set out of a list, so that two lists can be compared with == whatever their order: b2,
// a1, b2 becomes a1, b2.
std::vector<std::string> pr_sorted_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return sorted;
}

// The admitted cleanups of the project, dropped unrun unless handed on.
struct PrAdmitted {
  // Set when a footprint with the host key "local" was admitted; operations of other hosts go into
  // remote. The deferred list holds host ids whose cleanup was refused, with nothing saved for
  // them yet.
  std::shared_ptr<cleanup::CleanupOp> local;
  std::vector<std::shared_ptr<cleanup::CleanupOp>> remote;
  std::vector<std::string> deferred;

  // True when at least one admitted operation names this project in its footprint. An operation
  // without a project does not count, so admitting just a bare folder is not enough to go on.
  bool carries(std::string_view project_id) const {
    auto of = [&](const std::shared_ptr<cleanup::CleanupOp>& op) {
      return op && op->footprint().project && *op->footprint().project == project_id;
    };
    return of(local) || std::any_of(remote.begin(), remote.end(), of);
  }
  // Lets go of the operations but leaves deferred alone, since that is a plain list of ids that
  // owns nothing.
  void drop() {
    local.reset();
    remote.clear();
  }
};

// The roster check's refusal: the returned text and the log detail.
std::optional<std::pair<std::string, std::string_view>> pr_roster_refusal(const tg::Roster& roster,
                                                                          const std::vector<std::string>& ids) {
  // Gives nothing only for a present roster with exactly the checked ids. A missing project counts
  // as a changed roster, and an unreadable one passes its own error text on to the caller.
  switch (roster.kind) {
    case tg::Roster::Kind::present:
      // This compares element by element, so both sides must be sorted and free of duplicates, as
      // pr_sorted_ids leaves them.
      if (roster.agent_ids == ids) return std::nullopt;
      return std::pair{std::string(kUnconfirmed), std::string_view("rosterChanged")};
    case tg::Roster::Kind::missing: return std::pair{std::string(kUnconfirmed), std::string_view("rosterChanged")};
    case tg::Roster::Kind::undecodable:
      return std::pair{std::string(kUnconfirmed), std::string_view("rosterUndecodable")};
    case tg::Roster::Kind::unreadable: break;
  }
  return std::pair{roster.error, std::string_view("rosterUnreadable")};
}

}  // namespace

// Reads the persisted workspace instead of the one in memory. The result has two layers: an outer
// error means it could not be read, an empty inner value that it could not be decoded. Only after
// both checks can the project be called missing or present.
tg::Roster project_roster_on_disk(store::Backend& store, std::string_view project_id) {
  tg::Roster roster;
  auto persisted = store.persisted();
  if (!persisted) {
    // The error is logged before it is moved into the roster.
    applog::warn("project_remove.roster_unreadable", fmt::format("err={}", value(persisted.error())));
    roster.kind = tg::Roster::Kind::unreadable;
    roster.error = std::move(persisted.error());
    return roster;
  }
  if (!*persisted) {
    roster.kind = tg::Roster::Kind::undecodable;
    return roster;
  }
  const workspace::Project* project =
      workspace::find_project(std::span<const workspace::Project>((*persisted)->projects), project_id);
  if (!project) {
    roster.kind = tg::Roster::Kind::missing;
    return roster;
  }
  roster.kind = tg::Roster::Kind::present;
  for (const workspace::Agent& agent : project->agents) roster.agent_ids.push_back(agent.id);
  roster.agent_ids = pr_sorted_ids(roster.agent_ids);
  return roster;
}

// Notes on each given host that the project's folder there is still to be cleaned, and returns the
// host id with its number of open entries. Ids that match no listed host are skipped without a
// note. Calling it again for the same project adds no second entry.
std::expected<std::vector<std::pair<std::string, std::uint64_t>>, std::string> defer_remote_project_dirs(
    store::Backend& store, std::span<const std::string> host_ids, std::string_view project_id) {
  auto guard = store.lock_for_write();
  if (!guard) return std::unexpected(guard.error().text());
  // The changes go into a copy that replaces the workspace in memory only after the save
  // succeeded, so a failed save leaves memory as it was.
  workspace::Workspace copy = guard->workspace();
  std::vector<std::pair<std::string, std::uint64_t>> notes;
  for (workspace::Host& host : copy.hosts) {
    if (std::find(host_ids.begin(), host_ids.end(), host.id) == host_ids.end()) continue;
    if (std::find(host.orphaned_projects.begin(), host.orphaned_projects.end(), project_id) ==
        host.orphaned_projects.end()) {
      host.orphaned_projects.emplace_back(project_id);
    }
    std::erase(host.seeded_projects, project_id);
    // Projects and clones are counted together: a host with two orphaned clones and this project
    // as its first orphaned one gives 3.
    notes.emplace_back(host.id, host.orphaned_projects.size() + host.orphaned_clones.size());
  }
  if (auto saved = store::save_copy(*guard, copy); !saved) return std::unexpected(saved.error().text());
  guard->workspace() = std::move(copy);
  return notes;
}

TextResult project_remove_in(tg::ThreadHost& host, agents_plugin::AppState& state, store::Backend& store,
                             std::string_view project_id, std::optional<std::uint64_t> lossy_count,
                             const Assessed& assessed, const PromoteFiles& promote) {
  // The ids are read in a scope of their own, so the workspace lock is free again before the wait
  // for the lifecycle locks. Waiting with it held would block everyone else who needs the
  // workspace.
  std::vector<std::string> first_ids;
  {
    auto ws = state.store().workspace.lock();
    const workspace::Project* project =
        workspace::find_project(std::span<const workspace::Project>(ws->projects), project_id);
    if (!project) return std::unexpected(std::string("project not found"));
    for (const workspace::Agent& agent : project->agents) first_ids.push_back(agent.id);
  }
  // Sorted order makes two removals take shared locks in the same sequence, so neither waits for a
  // lock the other holds while holding one the other needs. Dropping duplicates keeps one lock
  // from being taken twice by this thread.
  const std::vector<std::string> locked_ids = pr_sorted_ids(first_ids);
  // The shared pointers are declared before the held locks and so destroyed after them, which
  // keeps each lock alive until it has been unlocked.
  std::vector<std::shared_ptr<tg::LifecycleLock>> locks;
  for (const std::string& id : locked_ids) locks.push_back(tg::lifecycle_lock(state.gates, id));
  std::vector<std::unique_lock<tg::LifecycleLock>> held_locks;
  for (const auto& lock : locks) held_locks.emplace_back(*lock);

  // The project is read afresh, because it may have changed or gone while this thread waited for
  // the locks.
  auto snapshot = pr_snapshot(state, project_id);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  const std::vector<RemovalFacts>& agents = snapshot->agents;
  std::vector<std::string> ids;
  for (const RemovalFacts& agent : agents) {
    // An agent that came in after the first read has no lock held here, so the removal refuses.
    // One that left in between does no harm: its lock is merely held as well.
    if (!std::binary_search(locked_ids.begin(), locked_ids.end(), agent.thread.agent_id)) {
      return std::unexpected(std::string(kUnconfirmed));
    }
    ids.push_back(agent.thread.agent_id);
  }
  ids = pr_sorted_ids(ids);
  // An agent added or removed since the person's question was not asked about.
  if (assessed.agent_ids && pr_sorted_ids(*assessed.agent_ids) != ids) {
    pr_log_refused(project_id, kRosterChanged, "assessedAgents");
    return std::unexpected(std::string(kRosterChanged));
  }

  ao::Owners& owners = state.ownership.owners;
  // Declared after the locks, the lease is destroyed before they are released.
  ao::OwnershipLease lease(owners);
  for (const RemovalFacts& agent : agents) {
    const std::string& id = agent.thread.agent_id;
    // Asked before the claim, since afterwards the answer would no longer tell a new claim from an
    // old one. Only claims made here are recorded in the lease.
    const bool held = owners.holds(id);
    const ao::OwnersDir owners_dir = host.owners_dir();
    if (auto claim_error = ao::claim_outcome_error(owners.decide_claim(owners_dir, id, ao::ClaimMode::Own))) {
      log_agent_refused(id, reason_of(*claim_error), "claim");
      std::move(lease).refused();
      return std::unexpected(std::move(*claim_error));
    }
    if (!held) lease.claimed.push_back(id);
    if (owners.pin(id)) lease.pinned.push_back(id);
  }

  // For refusals that concern one agent: the log line names the agent and the detail, while the
  // caller gets only the common code.
  auto refuse_agent = [&](std::string_view id, std::string_view detail) {
    log_agent_refused(id, kUnconfirmed, detail);
    std::move(lease).refused();
    return std::unexpected(std::string(kUnconfirmed));
  };
  // The answer concerns all agents at once, so each gets its own line. A project without agents is
  // refused here too, but leaves no line.
  if (auto peer = host.peer_check()) {
    for (const RemovalFacts& agent : agents) log_agent_refused(agent.thread.agent_id, kUnconfirmed, *peer);
    std::move(lease).refused();
    return std::unexpected(std::string(kUnconfirmed));
  }
  // Every agent must agree to be released before the first session is ended. If the second one
  // refuses, the first has been released already, yet no session has been ended.
  for (const RemovalFacts& agent : agents) {
    if (auto release = host.release_for_close(agent.thread.agent_id)) {
      return refuse_agent(agent.thread.agent_id, *release);
    }
  }
  for (const RemovalFacts& agent : agents) host.end_sessions(agent.thread);
  for (const RemovalFacts& agent : agents) {
    // The scan comes after all sessions have ended, so whatever is still found alive was not
    // stopped by that. A scan that fails refuses just as a found process does.
    auto scan = tg::scan_settled(host, scan_request_for(agent));
    if (!scan) return refuse_agent(agent.thread.agent_id, scan.error());
    if (!scan->clear()) {
      applog::warn("thread.scan_found",
                   fmt::format("agent={} count={}", value(agent.thread.agent_id), scan->live.size()));
      return refuse_agent(agent.thread.agent_id, "processRunning");
    }
  }
  // Nothing of the project's agents can write any more: what they wrote since
  // the person was told nothing would be lost refuses the removal.
  if (assessed.no_loss) {
    const std::vector<std::string> losing =
        agents_losing_work(agents, snapshot->project.path, snapshot->project.promote_ignore_globs, promote);
    if (!losing.empty()) {
      for (const std::string& id : losing) log_agent_refused(id, kWorkChanged, "reassessed");
      pr_log_refused(project_id, kWorkChanged, "reassessed");
      std::move(lease).refused();
      return std::unexpected(std::string(kWorkChanged));
    }
  }

  // The text is taken by value and logged before it is moved out, because reason_of returns a view
  // into it.
  auto refuse_project = [&](std::string text, std::string_view detail, PrAdmitted& admitted) {
    pr_log_refused(project_id, reason_of(text), detail);
    admitted.drop();
    std::move(lease).refused();
    return std::unexpected(std::move(text));
  };
  PrAdmitted admitted;
  {
    std::vector<cleanup::Footprint> footprints = host.project_footprints(project_id, snapshot->project);
    cleanup::CleanupEnv* env = host.cleanup_env();
    if (env) {
      for (const cleanup::Footprint& footprint : footprints) {
        // Work that an earlier cleanup left marked on a host is resumed for all hosts first,
        // before new cleanups are asked for.
        if (cleanup::has_host_marker(store.read_through().settings.extra, footprint.host)) {
          cleanup::resume(*env, store, footprint.host);
        }
      }
      for (cleanup::Footprint& footprint : footprints) {
        // Copied because the footprint is moved into begin, while the key is still needed to sort
        // the result.
        const std::string host_key = footprint.host;
        auto begun = cleanup::begin(*env, store, std::move(footprint));
        if (begun) {
          auto op = std::make_shared<cleanup::CleanupOp>(std::move(*begun));
          if (host_key == kLocalHost) {
            admitted.local = std::move(op);
          } else {
            admitted.remote.push_back(std::move(op));
          }
          continue;
        }
        const cleanup::Refusal refusal = cleanup::refusal_of(begun.error());
        // With no agents left, a remote host that refuses is put off instead of blocking the
        // removal. A cleanup already in progress still refuses, as does any refusal for this
        // computer or for a project with agents.
        if (agents.empty() && host_key != kLocalHost &&
            !std::holds_alternative<cleanup::CleanupInProgress>(refusal)) {
          admitted.deferred.push_back(host_key);
          continue;
        }
        return refuse_project(cleanup_refusal_code(refusal), refusal_code_str(refusal), admitted);
      }
    }
  }
  // Catches what the loop lets through: no cleanup environment, no footprints, all hosts deferred,
  // or operations that do not name the project.
  if (!admitted.carries(project_id)) {
    return refuse_project(std::string(kUnconfirmed), "admissionUnavailable", admitted);
  }

  // Read once the cleanups are admitted, so that a roster changed on disk is noticed even when the
  // one in memory still matches.
  const tg::Roster roster = host.roster_on_disk(store, project_id);
  if (auto refusal = pr_roster_refusal(roster, ids)) {
    return refuse_project(std::move(refusal->first), refusal->second, admitted);
  }

  // Hosts are deferred only for a project without agents, so the copying of chosen files below has
  // nothing to do in that case. The entries are saved before the teardown, and a failed save stops
  // the removal.
  if (!admitted.deferred.empty()) {
    auto deferred = defer_remote_project_dirs(store, admitted.deferred, project_id);
    if (!deferred) {
      applog::warn("project_remove.refused", fmt::format("project={} reason=orphanNotSaved", value(project_id)));
      admitted.drop();
      std::move(lease).refused();
      return std::unexpected(std::move(deferred.error()));
    }
    for (const auto& [host_id, entries] : *deferred) cleanup::log_deferred(host_id, entries);
  }

  // The chosen files go into the project while the cleanups hold the clones.
  for (const RemovalFacts& agent : agents) {
    const auto files = promote.find(agent.thread.agent_id);
    // An in-place agent already works in the project folder, so it has nothing to copy there.
    if (files == promote.end() || files->second.empty() || agent.in_place) continue;
    const tg::PromotionOutcome outcome = host.promote(agent.thread, files->second);
    if (!outcome.complete) {
      applog::warn("project_remove.promotion_incomplete", fmt::format("project={} agent={} failed={}", value(project_id),
                                                                      value(agent.thread.agent_id),
                                                                      outcome.failed.size()));
      admitted.drop();
      std::move(lease).refused();
      return std::unexpected(outcome.command_error());
    }
  }

  tg::ProjectFacts facts;
  facts.project_id = std::string(project_id);
  for (const RemovalFacts& agent : agents) {
    facts.agents.push_back(tg::TeardownRecord{agent.thread.agent_id, agent.thread.clone_path, agent.thread.host,
                                              agent.in_place, agent.thread.port_slot});
  }
  // An unset count is passed on as 0.
  facts.lossy_count = lossy_count.value_or(0);
  // From here the operations belong to the teardown facts, with this computer's first and the
  // remote ones in the order they were admitted.
  if (admitted.local) facts.admitted.push_back(std::move(admitted.local));
  for (auto& op : admitted.remote) facts.admitted.push_back(std::move(op));
  facts.deferred_hosts = std::move(admitted.deferred);
  if (auto removed = host.remove_project(std::move(facts)); !removed) return std::unexpected(removed.error());
  // Reached only when the teardown reported success; the lease is then ended as closed instead of
  // refused.
  std::move(lease).closed();
  return {};
}

}  // namespace removal
