// The application thread host's operations for removing an agent or a
// project: the close release, the process scans, the end of the agent's tmux
// sessions and process tree, the rest of its teardown, the promotion, the
// last step on its clone and what the project occupies.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/creation/agent_creation/life_cycle.hpp"
#include "agents-plugin/agents/hosts/app_cleanup_env/deferred.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/threads/app_thread_host/app_thread_host.hpp"
#include "agents-plugin/agents/state/host_cleanup/operation.hpp"
#include "agents-plugin/agents/hosts/host_links/attach.hpp"
#include "agents-plugin/agents/hosts/host_links/forwards.hpp"
#include "agents-plugin/agents/hosts/host_links/registries.hpp"
#include "agents-plugin/agents/threads/promotion/baseline.hpp"
#include "agents-plugin/agents/threads/promotion/promote.hpp"
#include "agents-plugin/agents/hosts/pty_app/pty_app.hpp"
#include "agents-plugin/agents/creation/seed_plans/seed_plans.hpp"
#include "agents-plugin/agents/creation/session_snapshot/host_clients.hpp"
#include "agents-plugin/agents/launch/session_takeover/takeover_surface.hpp"
#include "agents-plugin/agents/creation/spawn_timeline/spawn_timeline.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/agents/state/thread_gate/selection.hpp"
#include "agents-plugin/agents/state/thread_gate/subscriptions.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/removal/cleanup/scratch.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/clones/seeding/spare_refresh/spare_refresh.hpp"
#include "agents-plugin/clones/sides/remote_seed/seed.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/fleet/remote_scans.hpp"
#include "engine/fleet/scans.hpp"
#include "engine/proctree/proctree.hpp"
#include "kit/capture.hpp"
#include "kit/utf8.hpp"

namespace thread_gate {
namespace {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using enginelog::value;

// Codes for a scan that gave no answer. They travel as the error, apart from an empty list of live
// processes, which means that the scan ran and found none.
constexpr std::string_view kHostUnknown = "hostUnknown";
constexpr std::string_view kNoTransport = "noTransport";
constexpr std::string_view kUnreachable = "unreachable";
constexpr std::string_view kScanFailed = "scanFailed";

// The fleet's verdict as the thread host answers it: the live processes, or its code.
std::expected<ScanVerdict, std::string> tr_verdict(const fleet::ThreadScanVerdict& verdict) {
  if (const auto* found = std::get_if<fleet::ThreadScanVerdict::Processes>(&verdict.value)) {
    ScanVerdict out;
    // The scan gives process ids alone, so the second field of each entry stays empty.
    for (const std::uint32_t pid : found->pids) out.live.push_back(LiveProcess{pid, {}});
    return out;
  }
  if (const auto* unknown = std::get_if<fleet::ThreadScanVerdict::Unknown>(&verdict.value)) {
    return std::unexpected(unknown->code);
  }
  // Neither processes nor an unknown result: the empty verdict stands for a clear scan.
  return ScanVerdict{};
}

// kill-session on `box`; the outcome, or none when tmux could not be run
// (logged as the kill's failure).
std::optional<tmux::CallOutcome> tr_kill(const transport::Transport& box, const std::string& name,
                                         std::string_view agent_id, bool shell) {
  auto killed = tmux::kill_session(box, name);
  if (killed) return *killed;
  if (shell) {
    applog::debug("gui.shell_kill_skipped", fmt::format("agent={}: {}", value(agent_id), value(killed.error())));
  } else {
    applog::warn(fmt::format("kill_session({}) failed:", value(name)), value(killed.error()));
  }
  return std::nullopt;
}

// The project's folder and the agent's baseline as the cached workspace
// holds them now.
struct TrPromoteRecords {
  std::string project_folder;
  agents::clone::Fingerprints baseline;
  std::vector<std::string> baseline_globs;
};
// Copies the records under the workspace lock, so the file copying that follows does not hold it.
// An unknown project gives an empty record; an unknown agent in a known project still gets the
// folder and the globs, with an empty baseline.
TrPromoteRecords tr_promote_records(agents_plugin::AppState& state, std::string_view project_id,
                                    std::string_view agent_id) {
  TrPromoteRecords out;
  auto ws = state.store().workspace.lock();
  const workspace::Project* project = workspace::find_project(std::span(std::as_const(ws->projects)), project_id);
  if (!project) return out;
  out.project_folder = project->path;
  out.baseline_globs = project->baseline_globs;
  if (const auto position = workspace::agent_position(project->agents, agent_id)) {
    out.baseline = project->agents[*position].baseline_fingerprint;
  }
  return out;
}

}  // namespace

// Runs the process scan script through `box` and judges its output for one agent. The transport
// may also be the local one, as scan_thread uses it for this-pc agents. With no clone path, the
// verdict is reached without a root folder.
std::expected<ScanVerdict, std::string> scan_remote_thread(const transport::Transport& box, std::string_view agent_id,
                                                           const std::optional<std::string>& clone_path,
                                                           std::chrono::milliseconds limit) {
  std::optional<spawn_gate::Command> command = box.command({"sh", "-c", fleet::proc_scan_script()});
  if (!command) return std::unexpected(std::string(kNoTransport));
  subprocess::CaptureBudget budget;
  budget.timeout = limit;
  budget.stdout_cap = kRemoteScanOutputLimit;
  budget.stderr_cap = kRemoteScanOutputLimit;
  auto ran = subprocess::capture_until(*command, std::nullopt, budget);
  // A run that could not be made or finished is "unreachable"; one that ended with a status other
  // than 0, or with no exit code at all, is "scanFailed". The output is parsed after exit status 0
  // alone, since a scan that broke off could list too few processes and look clear.
  if (!ran || ran->status.code() != std::optional<int>(0)) {
    if (!ran) return std::unexpected(std::string(kUnreachable));
    return std::unexpected(std::string(kScanFailed));
  }
  const std::string output = kit::lossy_utf8(ran->stdout_bytes);
  std::optional<fs::path> root;
  if (clone_path) root.emplace(*clone_path);
  return tr_verdict(fleet::thread_scan_verdict(fleet::parse_proc_scan(output), agent_id, root));
}

bool host_has_connection(const workspace::Host& host) { return transport::host_conn(host).has_value(); }

// Uses the client already known for the agent and otherwise tries to get one. Subscriptions are
// dropped before the release. With no client at all the release is still called, so its outcome is
// logged and returned in that case too.
ReleaseOutcome AppThreadHost::release_for_close(std::string_view agent_id) {
  cc::ClientPtr client = client_for(agent_id);
  if (!client) {
    if (auto made = gui::corrald_for_agent_id(state_, agent_id)) client = std::move(*made);
  }
  if (client) unsubscribe_everywhere(client, agent_id);
  return release_logged(client, agent_id, true, "gui.release_on_close");
}

// Kills the agent's main and shell sessions, then ends what is left of their process tree. The
// result is true when the host could not be reached and the sessions were left to its sweep, false
// otherwise.
bool AppThreadHost::end_sessions(const ThreadFacts& facts) {
  const std::string main = workspace::session_name(facts.project_id, facts.agent_id);
  const std::string shell = workspace::shell_session_name(facts.project_id, facts.agent_id);
  // Taken before the kills: once a session is gone, its surviving children no longer hang below it
  // and could not be found from its name.
  const proctree::Snapshot snapshot = host_links::session_process_snapshot(shell, !facts.host, main);
  const transport::Transport box = host_links::transport_for_host(facts.host);
  bool left_to_sweep = false;
  const std::optional<tmux::CallOutcome> main_kill = tr_kill(box, main, facts.agent_id, false);
  // The comparison is false when tr_kill returned nothing, so a tmux that could not be run takes
  // the other branch and the shell session is still tried. Only a transport failure on a host
  // skips the second kill, which would go over the same broken connection.
  if (facts.host && main_kill == tmux::CallOutcome::TransportFailure) {
    // The host cannot be reached: its sweep ends both sessions once it can.
    const std::string host_id = facts.host_id.value_or(facts.host->id);
    if (const HostRoutines* r = routines(); r && r->mark_session_orphaned) {
      r->mark_session_orphaned(host_id, main);
      r->mark_session_orphaned(host_id, shell);
    } else {
      applog::warn("agent_remove.orphaned_sessions_unrecorded",
                   fmt::format("agent={} host_id={}", value(facts.agent_id), value(host_id)));
    }
    left_to_sweep = true;
  } else {
    (void)tr_kill(box, shell, facts.agent_id, true);
  }
  // Runs after both branches. Programs that ignored the end of their terminal are reached here
  // through the earlier snapshot; an empty snapshot means there is nothing to end.
  if (!snapshot.empty()) {
    const proctree::TreeKill kill = proctree::terminate_tree(snapshot, std::chrono::seconds(2));
    applog::info("agent.tree_swept",
                 fmt::format("agent={} tree={} groups={} pids={} outcome={}", value(facts.agent_id), snapshot.size(),
                             kill.groups, kill.pids, proctree::outcome_word(kill.outcome)));
  }
  return left_to_sweep;
}

// Looks for live processes of the agent in up to two steps: first the scan by the agent's id and
// clone root, then, if that is clear and there is a clone path, the footprint scan. A this-pc
// agent gets the first step alone, through the scan script on the local transport.
std::expected<ScanVerdict, std::string> AppThreadHost::scan_thread(const ScanRequest& request) {
  if (request.this_pc) {
    return scan_remote_thread(transport::Transport::local(), request.agent_id, request.clone_path);
  }
  if (request.remote) {
    if (!request.host) return std::unexpected(std::string(kHostUnknown));
    auto marked =
        scan_remote_thread(host_links::transport_for_host(request.host), request.agent_id, request.clone_path);
    // An error or a live process is already the answer, so the second scan is skipped. It is
    // needed after a clear first scan because a process can use the clone without being recognised
    // as the agent's.
    if (!marked || !marked->clear() || !request.clone_path) return marked;
    return scan_footprint(request);
  }
  std::optional<fs::path> root;
  if (request.clone_path) {
    // Symbolic links are resolved so that the root matches the real paths processes report. If the
    // folder cannot be resolved, for example because it is already gone, the path is used as
    // written.
    std::error_code ec;
    fs::path canonical = fs::canonical(*request.clone_path, ec);
    root = ec ? fs::path(*request.clone_path) : std::move(canonical);
  }
  auto marked = tr_verdict(fleet::thread_scan_verdict(fleet::scan_marked_local(), request.agent_id, root));
  if (!marked || !marked->clear() || !root) return marked;
  return scan_footprint(request);
}

// Clears what this application still holds for the agent after its sessions have ended: the live
// view, the port forward, the active terminal, the split ratio and the spawn timeline. No step
// reports a failure here, so the result is success whichever of them had something to do.
TextResult AppThreadHost::teardown_rest(const ThreadFacts& facts) {
  if (const HostRoutines* r = routines(); r && r->unload_live) r->unload_live(facts.agent_id, "agentClosed");
  // A forward is closed only for an agent with both a host and a port slot; the slot gives the
  // port number that identifies it.
  if (facts.host && facts.port_slot) {
    host_links::close_agent_port_forward(state_.masters, facts.agent_id, *facts.host, agent_port(*facts.port_slot));
  }
  pty_app::drop_active_if_owned_by_agents(state_, {facts.agent_id});
  gui::evict_split_ratio(state_, facts.agent_id);
  (void)spawn_timeline::take_spawn_timeline(state_, facts.agent_id);
  return {};
}

// Copies the named files from the clone into the project. The project folder and the baseline are
// read from the cached workspace at this moment, while the clone path and host come from the facts
// the caller gathered.
PromotionOutcome AppThreadHost::promote(const ThreadFacts& facts, const std::vector<std::string>& rel_paths) {
  TrPromoteRecords records = tr_promote_records(state_, facts.project_id, facts.agent_id);
  promotion::PromoteFacts promote;
  promote.project_folder = std::move(records.project_folder);
  promote.baseline = std::move(records.baseline);
  promote.clone_path = facts.clone_path;
  promote.host = facts.host;
  promote.remote = facts.host.has_value();
  promote.this_pc = facts.this_pc;
  return promotion::copy_agent_changes(promote, rel_paths);
}

// Copies the files chosen by the project's baseline globs instead of a list from the caller. An
// agent without a clone has nothing to copy and gets an empty outcome.
PromotionOutcome AppThreadHost::promote_baseline(const ThreadFacts& facts) {
  if (!facts.clone_path) return {};
  TrPromoteRecords records = tr_promote_records(state_, facts.project_id, facts.agent_id);
  return PromotionOutcome::from_results(promotion::promote_baseline_to_project(
      records.project_folder, *facts.clone_path, records.baseline_globs, records.baseline));
}

// The environment remains a member of this object, so the pointer must not be freed or used after
// the host is gone.
cleanup::CleanupEnv* AppThreadHost::cleanup_env() { return &cleanup_env_; }

// Gives the caller exclusive use of the agent's clone for as long as the returned value lives, and
// takes back work that was still waiting to run on it.
AppThreadHost::CloneHold AppThreadHost::hold_clone(std::string_view agent_id) {
  CloneHold hold{clone_guard_for(state_.gates, agent_id), {}};
  // Waits for any current holder of the guard. The pending entries are taken out after this, while
  // the lock is held, so the cleanup of the clone starts with neither of them left.
  hold.held = std::unique_lock(*hold.guard);
  (void)take_pending_spare_reset(state_.gates.pending_spare_reset, agent_id);
  // An eager clone still to run must not make the clone again.
  (void)take_pending_spare_reset(state_.gates.eager_clone_pending, agent_id);
  return hold;
}

// Runs the plan's cleanup once. Success gives nullopt; a failure is logged with the caller's
// wording and returned as the clone that was kept, with the reason. The plan must hold an
// operation, because it is dereferenced without a test; delete_clone checks this first.
std::optional<KeptClone> AppThreadHost::run_plan_cleanup(
    RemovalPlan& plan, std::string_view label, const std::function<std::string(std::string_view reason)>& interrupted) {
  const ThreadFacts& facts = plan.facts;
  // Moved out and then reset, so the plan no longer offers an operation that has been used up.
  cleanup::CleanupOp op = std::move(*plan.cleanup);
  plan.cleanup.reset();
  auto ran = std::move(op).run();
  if (ran) return std::nullopt;
  applog::warn(label, interrupted(ran.error().code()));
  // A later deletion is queued only for a path inside the host's own clones folder. A clone
  // elsewhere, or on a host with no base root, is reported as kept but not queued, so the sweep is
  // not handed a folder outside that tree.
  if (facts.host && facts.clone_path && facts.host->remote_base_root &&
      remote_seed::is_inside_remote_clones(*facts.clone_path, *facts.host->remote_base_root)) {
    cleanup::defer_host_cleanup_on_remove(state_, facts.host_id.value_or(facts.host->id), *facts.clone_path);
  }
  return KeptClone{facts.clone_path.value_or(std::string()), std::string(ran.error().code()), ran.error().detail};
}

// Deletes the agent's clone in one of two ways: a this-pc clone through the routine set for it,
// another through the plan's cleanup operation. A returned KeptClone names the folder that is
// still there and why; nullopt means there is none to report.
std::optional<KeptClone> AppThreadHost::delete_clone(std::string_view agent_id, RemovalPlan plan) {
  // Held until the function returns, so no other holder of the guard can work in the folder during
  // the deletion.
  const CloneHold hold = hold_clone(agent_id);
  const ThreadFacts& facts = plan.facts;
  if (facts.this_pc && facts.clone_path) {
    // Processes still running in the folder are stopped before it is removed, since they could
    // hold files open or write new ones during the deletion.
    const cleanup::Footprint strays{"local", {cleanup::Root{*facts.clone_path, false}}, std::nullopt, {}};
    const std::uint64_t stopped = cleanup_env_.stop_strays(strays);
    applog::info("cleanup.strays_stopped", fmt::format("host_id=local stopped={} agent={}", stopped, value(agent_id)));
    if (const HostRoutines* r = routines(); r && r->remove_this_pc_clone) {
      r->remove_this_pc_clone(agent_id, fs::path(*facts.clone_path), "agent_remove:");
    } else {
      applog::warn("agent_remove:", fmt::format("this-pc clone removal unavailable agent={}", value(agent_id)));
    }
    return std::nullopt;
  }
  // With no operation, a clone on a host is reported as kept with "hostUnavailable". In the other
  // cases there is no clone path or no host to deal with, and nothing is reported.
  if (!plan.cleanup) {
    if (facts.host && facts.clone_path) {
      applog::warn("agent_remove:",
                   "remote agent missing base_root or clone outside the clones subtree — nothing to tear down");
      return KeptClone{*facts.clone_path, "hostUnavailable"};
    }
    return std::nullopt;
  }
  std::optional<KeptClone> kept = run_plan_cleanup(plan, "agent_remove:", [&](std::string_view reason) {
    return fmt::format("clone teardown interrupted agent={} reason={} (kept for the next sweep)", value(agent_id),
                       value(reason));
  });
  if (kept) return kept;
  // Reached after a successful cleanup alone. A failed one has already returned, so no new spare
  // is prepared on a host whose teardown was interrupted.
  if (facts.host) {
    const std::string host_id = facts.host_id.value_or(facts.host->id);
    // The life cycle is given a shared pointer to the state, so the refresh does not depend on
    // this call to keep the state alive.
    auto life_cycle = std::make_shared<agent_creation::AppLifeCycle>(state_.shared_from_this(), facts.project_id);
    if (!agents::clone::spawn_spare_refresh_after_close(std::move(life_cycle), host_id, facts.project_id)) {
      // The host's next spare pass builds it.
      applog::warn("agent_remove.spare_refresh_not_started",
                   fmt::format("agent={} host_id={}", value(agent_id), value(host_id)));
    }
  }
  return std::nullopt;
}

// Ends a close by refreshing the project's seed plan and deleting the agent's attachments. A
// refresh that does not start is logged and does not fail the close.
TextResult AppThreadHost::finish_close(std::string_view project_id, const std::vector<std::string>& attachments) {
  if (auto refreshed = seed_plans::refresh_seed_plan_in_background(state_.app(), state_, project_id); !refreshed) {
    applog::warn("agent_remove.seed_plan_refresh_failed",
                 fmt::format("project={} err={}", value(project_id), value(refreshed.error())));
  }
  // Tested before the routines, so a close without attachments succeeds even when no routine is
  // there to delete them. With attachments and no routine, the caller gets the error.
  if (attachments.empty()) return {};
  const HostRoutines* r = routines();
  if (!r || !r->delete_attachments) return std::unexpected(std::string(kHostNotBuilt));
  r->delete_attachments(attachments);
  return {};
}

// Lists the folders a project occupies, as one entry for this machine and one for each host that
// can be torn down. Hosts left out for a missing connection or base root are logged.
std::vector<cleanup::Footprint> AppThreadHost::project_footprints(std::string_view project_id,
                                                                  const workspace::Project& project) {
  std::vector<cleanup::Footprint> out;
  // Kept to the end of the function, because the hosts are read through it further down.
  auto ws = state_.store().workspace.lock();
  cleanup::Footprint local{"local", {}, std::string(project_id), {}};
  for (const workspace::Agent& agent : project.agents) {
    // An agent on a host is covered by that host's entry below, and an in-place agent has no clone
    // of its own. Listing the latter's path would put the user's project folder among the folders
    // to remove.
    if (agent.host_id || agent.in_place || !agent.clone_path) continue;
    // only the agent's own clone folder: never the project's whole one, nor a sibling's
    if (!agents::clone::is_agent_clone_dir(*agent.clone_path, agent.id)) continue;
    local.roots.push_back(cleanup::Root{*agent.clone_path, false});
    for (cleanup::Siblings& s : cleanup::scratch_siblings(*agent.clone_path)) local.siblings.push_back(std::move(s));
  }
  // The project's spare clone belongs to no agent, so the loop above cannot find it; its path
  // comes from the project's name and id.
  if (auto spare = agents::clone::spare_clone_dir(project.name, project.id)) {
    local.roots.push_back(cleanup::Root{spare->string(), false});
  }
  if (!local.roots.empty()) out.push_back(std::move(local));
  // A host with no base root passes this test on purpose: the loop below then logs the missing
  // root as the reason. For example, a host with a base root but no connection is refused here,
  // while one with neither gets through and is skipped there.
  const auto reachable = [](const workspace::Host& host) {
    if (!host.remote_base_root || host_has_connection(host)) return true;
    applog::warn("project_remove:",
                 fmt::format("remote host has no connection — nothing to tear down host_id={}", value(host.id)));
    return false;
  };
  for (const auto& [host_id, base_root] : project_footprint_hosts(ws->hosts, project_id, reachable)) {
    if (!base_root) {
      applog::warn("project_remove:",
                   fmt::format("remote host missing base_root — nothing to tear down host_id={}", value(host_id)));
      continue;
    }
    // No request means that no folder on this host can be tied to the project, so the host gets no
    // entry.
    const auto request = seed_plans::orphan_project_cleanup_request(host_id, *base_root, project_id);
    if (!request) continue;
    cleanup::Footprint remote{host_id, {}, std::string(project_id), {}};
    for (const seed_plans::CleanupRoot& root : request->roots) remote.roots.push_back(cleanup::Root{root.path, false});
    out.push_back(std::move(remote));
  }
  return out;
}

// Without the routine the roster is marked unreadable and carries an error. An empty roster would
// read as a project with no agents, which is a different answer.
Roster AppThreadHost::roster_on_disk(store::Backend& backend, std::string_view project_id) {
  if (const HostRoutines* r = routines(); r && r->roster_on_disk) return r->roster_on_disk(backend, project_id);
  Roster roster;
  roster.kind = Roster::Kind::unreadable;
  roster.error = std::string(kHostNotBuilt);
  return roster;
}

// Hands the facts over to the teardown routine, which must be set; otherwise nothing is removed
// and the caller gets the error.
TextResult AppThreadHost::remove_project(ProjectFacts facts) {
  if (const HostRoutines* r = routines(); r && r->teardown_project) return r->teardown_project(std::move(facts));
  return std::unexpected(std::string(kHostNotBuilt));
}

}  // namespace thread_gate
