// The application thread host's operations for a move: releasing the old place's child,
// scanning its folder, ending its shell, running the cleanup of its clone and
// giving an agent that came to this computer its clone.
#include <filesystem>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/creation/agent_creation/creation.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/threads/app_thread_host/app_thread_host.hpp"
#include "agents-plugin/agents/state/host_cleanup/operation.hpp"
#include "agents-plugin/agents/hosts/host_links/forwards.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "engine/enginelog/escape.hpp"

namespace thread_gate {
namespace {

namespace tg = thread_gate;
using enginelog::value;

// The host the agent is on as the cached workspace holds it now.
std::optional<workspace::Host> mh_host_of(agents_plugin::AppState& state, std::string_view project_id,
                                          std::string_view agent_id) {
  // The lock is held until return, and the host is handed back as a copy because `h` points into
  // the locked workspace. The result is empty when the project, the agent, its host_id or the host
  // record is missing, so a caller can't tell an agent without a host from a stale id.
  auto ws = state.store().workspace.lock();
  const workspace::Project* project = workspace::find_project(std::span(std::as_const(ws->projects)), project_id);
  if (!project) return std::nullopt;
  const auto position = workspace::agent_position(project->agents, agent_id);
  if (!position || !project->agents[*position].host_id) return std::nullopt;
  const workspace::Host* h = workspace::find_host(std::as_const(ws->hosts), *project->agents[*position].host_id);
  return h ? std::optional<workspace::Host>(*h) : std::nullopt;
}

}  // namespace

tg::ReleaseOutcome AppThreadHost::release_for_move(std::string_view agent_id) {
  return release_logged(client_for(agent_id), agent_id, false, "gui.target_release");
}

std::expected<tg::ScanVerdict, std::string> AppThreadHost::scan_footprint(const tg::ScanRequest& request) {
  // Without a clone path there is no folder to scan, so the answer is the same empty verdict that
  // a scan finding nothing gives.
  if (!request.clone_path) return tg::ScanVerdict{};
  std::string host = "local";
  if (request.remote) {
    // The host's record is gone: nothing can tell what still runs there.
    if (!request.host) {
      return std::unexpected(std::string(cleanup::preflight_code(cleanup::PreflightRefusal::unreachable)));
    }
    host = request.host->id;
  }
  // The footprint has a single root, the clone folder, and is tied to "local" or to the id of the
  // request's host.
  const cleanup::Footprint footprint{host, {cleanup::Root{*request.clone_path, false}}, std::nullopt, {}};
  const cleanup::ScanOutcome scan = cleanup_env_.host_scan(footprint);
  switch (scan.kind) {
    case cleanup::ScanOutcome::Kind::none: return tg::ScanVerdict{};
    case cleanup::ScanOutcome::Kind::refused:
      // A refused scan becomes an error carrying its preflight code, so the caller never mistakes
      // it for an empty folder.
      return std::unexpected(std::string(cleanup::preflight_code(scan.refusal)));
    case cleanup::ScanOutcome::Kind::found: break;
  }
  // The scan counts the processes working in the folder; their ids are not kept.
  tg::ScanVerdict verdict;
  // Only the size of `live` carries information: a count of 3 gives three default-made entries,
  // whose contents must not be read as real processes.
  verdict.live.resize(scan.count);
  return verdict;
}

std::optional<std::string> AppThreadHost::peer_check() { return cleanup_env_.peer_check(); }

// Picks a transport for the side being left and kills the agent's shell session there. The host
// side is looked up in the workspace as it stands now, so this has to run while the agent's record
// still names the old host. Failures are only logged, and the caller gets no result.
void AppThreadHost::end_leaving_sessions(std::string_view agent_id, std::string_view project_id,
                                       tg::LeavingSide side) {
  std::optional<transport::Transport> box;
  if (side == tg::LeavingSide::this_machine) {
    box = transport::Transport::local();
  } else if (auto host = mh_host_of(state_, project_id, agent_id)) {
    if (auto conn = transport::host_conn(*host)) box = transport::Transport::ssh(conn->alias, conn->control_path);
  }
  // `box` is still empty here if the host lookup failed or the host gave no connection.
  if (!box) {
    // The host's sweep ends what is left there.
    applog::info("gui.target_shell_left", fmt::format("agent={}", value(agent_id)));
    return;
  }
  const std::string shell = workspace::shell_session_name(project_id, agent_id);
  if (auto killed = tmux::kill_session(*box, shell); !killed) {
    applog::debug("gui.shell_kill_skipped", fmt::format("agent={}: {}", value(agent_id), value(killed.error())));
  }
}

// Works from the facts captured in the plan, not from the current record, so it doesn't depend on
// what the workspace now says about the agent. `facts` refers into `plan`, which must stay alive
// and unmoved until the end.
void AppThreadHost::discard_leaving(std::string_view agent_id, tg::LeavingSide side, tg::RemovalPlan plan) {
  const tg::ThreadFacts& facts = plan.facts;
  // The forward is closed before the clone is touched, and only when both the host and the port
  // slot are known, since the port is computed from the slot.
  if (side == tg::LeavingSide::host && facts.host && facts.port_slot) {
    host_links::close_agent_port_forward(state_.masters, agent_id, *facts.host, tg::agent_port(*facts.port_slot));
  }
  // Kept in a named local so that it lasts through either removal path below; an unnamed temporary
  // would be gone at the end of this statement.
  const CloneHold hold = hold_clone(agent_id);
  if (facts.this_pc && facts.clone_path) {
    if (const tg::HostRoutines* r = routines(); r && r->remove_this_pc_clone) {
      r->remove_this_pc_clone(agent_id, std::filesystem::path(*facts.clone_path), "gui.target_clone_teardown");
    }
    // This branch ends here even when no removal routine is registered; the plan's cleanup is
    // never run for it.
    return;
  }
  if (!plan.cleanup) return;
  // An interrupted cleanup's marker stays for the next resume of that side.
  (void)run_plan_cleanup(plan, "gui.target_clone_teardown", [&](std::string_view reason) {
    return fmt::format("agent={} side={} outcome=orphaned reason={}", value(agent_id),
                       side == tg::LeavingSide::host ? "remote" : "local", value(reason));
  });
}

// Runs in two stages: under the write lock it checks the record, picks the clone path and saves;
// after the lock is released it claims a spare or starts the clone. What the second stage needs is
// copied into the locals above the block, because `project` and `record` must not be used once the
// guard is gone.
tg::TextResult AppThreadHost::provision_local(std::string_view project_id, std::string_view agent_id) {
  std::optional<agent_creation::EagerCloneTarget> target;
  std::string project_name;
  bool managed_base = false;
  std::vector<std::filesystem::path> siblings;
  {
    auto guard = store::lock_for_write(state_.store(), state_);
    if (!guard) return std::unexpected(guard.error().text());
    workspace::Workspace& ws = guard->workspace();
    workspace::Project* project = workspace::find_project(std::span(ws.projects), project_id);
    if (!project) return std::unexpected(std::string("project not found"));
    const auto position = workspace::agent_position(project->agents, agent_id);
    if (!position) return std::unexpected(std::string("agent not found"));
    workspace::Agent& record = project->agents[*position];
    // An agent that has its clone here keeps it: nothing to make.
    if (record.in_place || record.host_id || record.clone_path) return {};
    target = agent_creation::eager_clone_path(project->name, project->id, project->path, record);
    if (!target) return std::unexpected(std::string("clonePathUnavailable"));
    project_name = project->name;
    managed_base = project->managed_base;
    for (std::string& path : agent_creation::other_agent_clone_paths(project->agents, agent_id)) {
      siblings.emplace_back(path);
    }
    // Saving comes before any clone work, so a failed save returns with nothing started. The path
    // was empty at the check above, and resetting it restores that; left set, it would make the
    // next call return success without making a clone.
    if (auto saved = store::save(*guard); !saved) {
      record.clone_path.reset();
      return std::unexpected(saved.error().text());
    }
  }
  const bool claimed = agent_creation::try_claim_spare(state_, project_name, project_id, target->clone_dir);
  if (claimed) {
    // Both marks are set only for a claimed spare, and before the spawn call, so they are already
    // in place when that work begins.
    thread_gate::mark_eager_clone_pending(state_.gates.pending_spare_reset, agent_id);
    thread_gate::mark_eager_clone_pending(state_.gates.spare_attach, agent_id);
  }
  return agent_creation::spawn_eager_clone(state_, project_id, project_name, agent_id, target->project_folder,
                                   target->clone_dir, std::move(siblings), managed_base, claimed);
}

}  // namespace thread_gate
