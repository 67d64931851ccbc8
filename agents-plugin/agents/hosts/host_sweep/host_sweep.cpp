/*
 * Works off what earlier removals left behind on a host. sweep_host copies the host's orphaned
 * lists, handles sessions, then clones and projects, resumes interrupted cleanups, and finally
 * takes the handled entries out of the stored lists. The slow host work runs on the copy with no
 * write guard held, so the lists may change meanwhile and are read again at the end.
 * SystemSweepEnv supplies the real host actions, and sweep_on_master_set_up ties a sweep to the
 * set-up of a host's SSH master.
 */
#include "agents-plugin/agents/hosts/host_sweep/host_sweep.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "agents-plugin/agents/hosts/app_cleanup_env/app_cleanups.hpp"
#include "agents-plugin/agents/hosts/app_cleanup_env/app_env.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/host_cleanup/operation.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/sides/remote_seed/seed.hpp"
#include "agents-plugin/workspace_store/workspace/ops.hpp"
#include "engine/enginelog/escape.hpp"

namespace host_sweep {
namespace {

// A copy of the record's lists, taken once at the start of a sweep. Without a base root the clones
// and projects are left alone.
struct HsLists {
  std::vector<std::string> sessions, clones, projects;
  std::optional<std::string> base_root;
};

// The pointer leads into `ws` and is good only while that workspace lives and its host list is
// unchanged. Null for an unknown id.
const workspace::Host* hs_host(const workspace::Workspace& ws, std::string_view id) {
  const auto it = std::find_if(ws.hosts.begin(), ws.hosts.end(), [&](const workspace::Host& h) { return h.id == id; });
  return it == ws.hosts.end() ? nullptr : &*it;
}

// Sessions are not counted: one session, two clones and one project left give 3. An unknown host
// gives 0, so no deferred line is logged for it.
std::uint64_t hs_remaining(const workspace::Workspace& ws, std::string_view id) {
  const workspace::Host* host = hs_host(ws, id);
  return host ? host->orphaned_clones.size() + host->orphaned_projects.size() : 0;
}

// Matches by value, so duplicates of a handled entry go together, and entries that were not
// handled keep their order.
void hs_drop(std::vector<std::string>& list, const std::vector<std::string>& handled) {
  std::erase_if(list, [&](const std::string& e) { return std::find(handled.begin(), handled.end(), e) != handled.end(); });
}

}  // namespace

std::expected<tmux::CallOutcome, std::string> SystemSweepEnv::kill_session(const transport::HostConn& conn,
                                                                            std::string_view name) {
  return tmux::kill_session(transport::Transport::ssh(conn.alias, conn.control_path), name);
}

// The code returned names the first stage that failed: opening the store, beginning the operation,
// or running it.
std::optional<std::string> SystemSweepEnv::clean(agents_plugin::AppState& state, cleanup::Footprint footprint) {
  auto handle = store::Store::for_app(state, state.store());
  if (!handle) return std::string("workspaceUnavailable");
  cleanup::AppCleanupEnv env(state);
  auto op = cleanup::begin(env, *handle, std::move(footprint));
  if (!op) return std::string(op.error().code());
  if (auto ran = std::move(*op).run(); !ran) return std::string(ran.error().code());
  return std::nullopt;
}

// The caller gets a reference, so the object must outlive the call; being static, it is shared by
// all sweeps.
seed_plans::HostCleanup& SystemSweepEnv::project_cleanup() {
  static cleanup::AppHostCleanup cleanup;  // stateless
  return cleanup;
}

void SystemSweepEnv::resume(agents_plugin::AppState& state, store::Backend& store, std::string_view host_id) {
  cleanup::resume_app_cleanups(state, store, host_id);
}

void sweep_host(agents_plugin::AppState& state, const transport::HostConn& conn, SweepEnv& env) {
  const std::string host = enginelog::value(conn.id);
  auto handle = store::Store::for_app(state, state.store());
  if (!handle) {
    applog::warn("orphan_sweep:", "no workspace store host_id=" + host + ": " + handle.error().text());
    return;
  }
  HsLists lists;
  {
    // The record points into this local copy of the workspace, so the lists are copied out before
    // the scope ends.
    const workspace::Workspace ws = handle->read_through();
    const workspace::Host* record = hs_host(ws, conn.id);
    if (!record) return;
    lists = {record->orphaned_sessions, record->orphaned_clones, record->orphaned_projects, record->remote_base_root};
  }
  std::vector<std::string> sessions_done, clones_done, projects_done;

  for (const std::string& name : lists.sessions) {
    // Only names with this prefix are killed. Another name leaves the list without a tmux call, so
    // a stray entry cannot end someone else's session.
    if (!name.starts_with("vantory-")) {
      applog::warn("orphan_sweep:", "dropping non-vantory session entry host_id=" + host);
      sessions_done.push_back(name);
      continue;
    }
    const auto killed = env.kill_session(conn, name);
    // An error keeps the entry and logs a warning; a TransportFailure keeps it without a log line,
    // as the host may simply have been out of reach. Other outcomes take it off the list.
    if (!killed) {
      applog::warn("orphan_sweep:", "session reap failed host_id=" + host + " (kept for next reconnect): " +
                                        enginelog::value(killed.error()));
    } else if (*killed != tmux::CallOutcome::TransportFailure) {
      // a failing kill means the session is gone already
      applog::info("orphan_sweep.session_reaped", "host_id=" + host);
      sessions_done.push_back(name);
    }
  }

  // The base root is what a clone path is checked against. Without it both lists stay whole and
  // count as deferred.
  if (lists.base_root) {
    for (const std::string& clone : lists.clones) {
      // With base root /home/u/.vantory, both /home/u/secrets and /home/u/.vantory/clones/../x
      // fail this test. They leave the list, and nothing is removed on the host.
      if (!remote_seed::is_inside_remote_clones(clone, *lists.base_root)) {
        applog::warn("orphan_sweep:", "dropping non-clones-subtree entry host_id=" + host);
        clones_done.push_back(clone);
        continue;
      }
      // A path for which no removal plan can be made is treated like a refused cleanup: the clone
      // stays listed, with unsafePath as the reason.
      auto footprint = remote_clone_removal_plan(conn.id, clone, *lists.base_root);
      const auto refused = footprint ? env.clean(state, std::move(*footprint)) : std::optional<std::string>("unsafePath");
      if (refused) {
        applog::info("orphan_sweep:", "clone kept for next sweep host_id=" + host + " reason=" + *refused);
      } else {
        applog::info("orphan_sweep.reclaimed", "host_id=" + host);
        clones_done.push_back(clone);
      }
    }
    const auto kept =
        seed_plans::reclaim_orphaned_projects(state, env.project_cleanup(), conn.id, *lists.base_root, lists.projects);
    // Only the names to keep come back, so each other name counts as handled, including those
    // dropped as unsafe without a cleanup.
    for (const std::string& name : lists.projects)
      if (std::find(kept.begin(), kept.end(), name) == kept.end()) projects_done.push_back(name);
  }

  // Reached even when the lists are empty, and before the write guard below is taken, since the
  // resumed cleanups are given the same store.
  env.resume(state, *handle, conn.id);

  // Nothing to take off the lists means no write. The count is read afresh because the lists may
  // have changed during the sweep.
  if (sessions_done.empty() && clones_done.empty() && projects_done.empty()) {
    if (const auto left = hs_remaining(handle->read_through(), conn.id); left > 0) cleanup::log_deferred(conn.id, left);
    return;
  }
  std::uint64_t left = 0;
  {
    auto guard = handle->lock_for_write();
    if (!guard) return;  // the lists stay; the next sweep handles them again
    // The host is looked up again, since it may have been removed while the sweep worked.
    const auto it = std::find_if(guard->workspace().hosts.begin(), guard->workspace().hosts.end(),
                                 [&](const workspace::Host& h) { return h.id == conn.id; });
    if (it == guard->workspace().hosts.end()) return;
    // entries added while the sweep worked stay
    hs_drop(it->orphaned_sessions, sessions_done);
    hs_drop(it->orphaned_clones, clones_done);
    hs_drop(it->orphaned_projects, projects_done);
    left = it->orphaned_clones.size() + it->orphaned_projects.size();
    // After a failed save the count made above cannot be relied on. The maximum value marks it as
    // unknown, and the recount waits until the guard's scope has ended.
    if (auto saved = store::save(*guard); !saved) {
      applog::warn("orphan_sweep:", "save after reclaim failed host_id=" + host + ": " + saved.error().text());
      left = std::numeric_limits<std::uint64_t>::max();
    }
  }
  if (left == std::numeric_limits<std::uint64_t>::max()) left = hs_remaining(handle->read_through(), conn.id);
  if (left > 0) cleanup::log_deferred(conn.id, left);
}

bool AppHostSweep::has_host_marker(agents_plugin::AppState& state, std::string_view host_id) {
  return cleanup::app_has_marker_to_resume(state, host_id);
}

void AppHostSweep::sweep(agents_plugin::AppState& state, const transport::HostConn& conn) {
  SystemSweepEnv env;
  sweep_host(state, conn, env);
}

void sweep_on_master_set_up(agents_plugin::AppState& state) {
  // weak: the hook lives in the state it would otherwise keep alive
  state.masters.on_set_up = [weak = state.weak_from_this()](const transport::HostConn& conn) {
    // The lock gives null once the state is gone, and no sweep is started then. Otherwise the
    // shared pointer is handed on to the sweep.
    const auto held = weak.lock();
    if (!held) return;
    if (auto started = seed_plans::sweep_host_orphans(*held, conn, std::make_shared<AppHostSweep>()); !started)
      applog::warn("orphan_sweep:", "not started host_id=" + enginelog::value(conn.id) + ": " + started.error());
  };
}

}  // namespace host_sweep
