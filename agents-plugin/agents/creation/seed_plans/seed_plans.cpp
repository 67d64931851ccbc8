#include "agents-plugin/agents/creation/seed_plans/seed_plans.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "agents-plugin/clones/sides/remote_seed/plan_refresh.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/path_within.hpp"

namespace seed_plans {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool seedp_used_remotely(const workspace::Workspace& ws, const workspace::Project& project) {
  for (const workspace::Agent& agent : project.agents) {
    if (agent.host_id) return true;
  }
  for (const workspace::Host& host : ws.hosts) {
    if (std::find(host.seeded_projects.begin(), host.seeded_projects.end(), project.id) != host.seeded_projects.end())
      return true;
  }
  return false;
}

// One normal path component: not empty, not "." or "..", no separator of
// either style and no NUL byte.
bool seedp_single_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

std::vector<SeedPlanRequest> seed_plan_requests(const workspace::Workspace& ws,
                                                std::optional<std::string_view> project_id) {
  std::vector<SeedPlanRequest> out;
  for (const workspace::Project& project : ws.projects) {
    if (!project.available) continue;
    if (project_id && project.id != *project_id) continue;
    if (!seedp_used_remotely(ws, project)) continue;
    SeedPlanRequest request;
    request.project_key = project.id;
    request.project = project.path;
    for (const workspace::Agent& agent : project.agents) {
      if (agent.clone_path) request.siblings.emplace_back(*agent.clone_path);
    }
    std::sort(request.siblings.begin(), request.siblings.end());
    request.baseline_globs = project.baseline_globs;
    out.push_back(std::move(request));
  }
  return out;
}

std::expected<std::optional<std::thread>, std::string> start_seed_plan_refresh(api::App& app,
                                                                               agents_plugin::AppState& state,
                                                                               std::string_view project_id) {
  forget_cached_seed_plan(state, project_id);
  std::vector<SeedPlanRequest> requests;
  {
    auto ws = state.store().workspace.lock();
    requests = seed_plan_requests(*ws, project_id);
  }
  if (requests.empty()) return std::nullopt;
  // Looked up here, not on the thread: the thread never touches the
  // application, which may be gone by the time it runs.
  const std::shared_ptr<agents_plugin::AppState> managed = app.state<agents_plugin::AppState>();
  if (!managed) return std::nullopt;
  try {
    return std::thread([weak = std::weak_ptr<agents_plugin::AppState>(managed), requests = std::move(requests)]() mutable {
      // Each request holds the state only while it is planned; a state let go meanwhile ends the batch.
      agents::clone::RefreshSeedPlanAt refresh = [weak = std::move(weak)](const SeedPlanRequest& request) {
        const std::shared_ptr<agents_plugin::AppState> held = weak.lock();
        return held ? refresh_seed_plan_at(*held, request) : std::nullopt;
      };
      agents::clone::refresh_seed_plan_in_background(std::move(requests), std::move(refresh));
    });
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
}

std::expected<void, std::string> refresh_seed_plan_in_background(api::App& app, agents_plugin::AppState& state,
                                                                 std::string_view project_id) {
  auto thread = start_seed_plan_refresh(app, state, project_id);
  if (!thread) return std::unexpected(std::move(thread.error()));
  if (*thread) (*thread)->detach();
  return {};
}

std::shared_ptr<std::mutex> project_seed_lock(agents_plugin::AppState& state, std::string_view project_id) {
  State& plans = state.seed_plans;
  std::lock_guard lock(plans.locks_mutex);
  auto it = plans.locks.find(project_id);
  if (it == plans.locks.end()) it = plans.locks.emplace(std::string(project_id), std::make_shared<std::mutex>()).first;
  return it->second;
}

std::optional<SeedPlan> refresh_seed_plan_at(agents_plugin::AppState& state, const SeedPlanRequest& request) {
  if (!agents::clone::has_git_dir(request.project)) return std::nullopt;
  const Clock::time_point t0 = Clock::now();
  const std::shared_ptr<std::mutex> seed_lock = project_seed_lock(state, request.project_key);
  std::lock_guard held(*seed_lock);
  // Only a plan stored while this call waited for the seed lock is reused:
  // an explicit refresh always recomputes.
  if (const auto fitting =
          fitting_cached_seed_plan(state, request.project_key, request.project, request.siblings, std::nullopt, t0))
    return fitting->plan;
  remote_seed::PlanInputs inputs;
  SeedPlan plan = agents::clone::seed_plan(request.project, request.siblings, request.baseline_globs, true,
                                           remote_seed::stamping_plan_options(inputs));
  store_cached_seed_plan(state, request.project_key, request.project, request.siblings, plan, inputs);
  return plan;
}

std::shared_ptr<const remote_seed::CachedSeedPlan> fitting_cached_seed_plan(
    agents_plugin::AppState& state, std::string_view project_id, const fs::path& project,
    const std::vector<fs::path>& siblings, const std::optional<fs::path>& base,
    std::optional<Clock::time_point> made_since) {
  State& plans = state.seed_plans;
  std::shared_ptr<const remote_seed::CachedSeedPlan> entry;
  std::chrono::seconds max_age{};
  {
    std::lock_guard lock(plans.cache_mutex);
    if (const auto it = plans.cache.find(project_id); it != plans.cache.end()) entry = it->second;
    max_age = plans.max_age;
  }
  if (!entry || (made_since && entry->made_at < *made_since)) return nullptr;
  if (remote_seed::plan_needs_refresh(entry.get(), project, siblings, base, Clock::now(), max_age)) return nullptr;
  return entry;
}

void store_cached_seed_plan(agents_plugin::AppState& state, std::string_view project_id, const fs::path& root,
                            const std::vector<fs::path>& clone_paths, const SeedPlan& plan,
                            const remote_seed::PlanInputs& inputs) {
  State& plans = state.seed_plans;
  std::shared_ptr<const remote_seed::CachedSeedPlan> entry = std::make_shared<const remote_seed::CachedSeedPlan>(
      remote_seed::CachedSeedPlan{root, clone_paths, plan, Clock::now(), inputs});
  // the entry replaced goes once the lock is released
  std::lock_guard lock(plans.cache_mutex);
  plans.cache[std::string(project_id)].swap(entry);
}

void forget_cached_seed_plan(agents_plugin::AppState& state, std::string_view project_id) {
  State& plans = state.seed_plans;
  std::shared_ptr<const remote_seed::CachedSeedPlan> forgotten;  // goes once the lock is released
  std::lock_guard lock(plans.cache_mutex);
  if (const auto it = plans.cache.find(project_id); it != plans.cache.end()) {
    forgotten = std::move(it->second);
    plans.cache.erase(it);
  }
}

std::vector<std::string> scan_orphan_clones_suppressing_live(const std::vector<fs::path>& live,
                                                             const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  for (const std::string& candidate : candidates) {
    const bool live_clone = std::any_of(live.begin(), live.end(), [&](const fs::path& path) {
      return kit::same_path_as_written(path.native(), candidate);
    });
    if (live_clone) {
      applog::warn("orphan_suppressed_live", "path=" + enginelog::value(candidate));
      continue;
    }
    out.push_back(candidate);
  }
  return out;
}

std::vector<std::string> scan_orphan_clones_suppressing_live(agents_plugin::AppState& state, LiveClones& live,
                                                             const std::vector<std::string>& candidates) {
  return scan_orphan_clones_suppressing_live(live.live_local_clone_paths(state), candidates);
}

std::optional<CleanupRequest> orphan_project_cleanup_request(std::string_view host_id,
                                                             std::string_view remote_base_root,
                                                             std::string_view name) {
  if (!seedp_single_component(name) || remote_base_root.empty()) return std::nullopt;
  using transport::PathStyle;
  CleanupRequest request;
  request.host_id = std::string(host_id);
  request.roots = {{transport::remote_path_join(PathStyle::Posix, remote_base_root, {"base", name}), 0},
                   {transport::remote_path_join(PathStyle::Posix, remote_base_root, {"clones", name}), 0}};
  request.project_name = std::string(name);
  return request;
}

std::optional<std::string> run_host_cleanup(agents_plugin::AppState& state, HostCleanup& cleanup,
                                            const CleanupRequest& request) {
  return cleanup.run(state, request);
}

std::vector<std::string> reclaim_orphaned_projects(agents_plugin::AppState& state, HostCleanup& cleanup,
                                                   std::string_view host_id, std::string_view remote_base_root,
                                                   const std::vector<std::string>& names) {
  const std::string host = enginelog::value(host_id);
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    const auto request = orphan_project_cleanup_request(host_id, remote_base_root, name);
    if (!request) {
      applog::warn("orphan_sweep:", "dropping unsafe project-id entry host_id=" + host);
      continue;
    }
    if (const auto refused = run_host_cleanup(state, cleanup, *request)) {
      applog::info("orphan_sweep:", "project kept for next sweep host_id=" + host + " reason=" + *refused);
      kept.push_back(name);
    } else {
      applog::info("orphan_sweep.project_reclaimed", "host_id=" + host);
    }
  }
  return kept;
}

std::expected<void, std::string> sweep_host_orphans(agents_plugin::AppState& state,
                                                    const transport::HostConn& conn,
                                                    std::shared_ptr<HostSweep> sweeper) {
  bool listed = false;
  {
    auto ws = state.store().workspace.lock();
    const auto host = std::find_if(ws->hosts.begin(), ws->hosts.end(),
                                   [&](const workspace::Host& h) { return h.id == conn.id; });
    if (host == ws->hosts.end()) return {};
    listed = !host->orphaned_clones.empty() || !host->orphaned_sessions.empty() || !host->orphaned_projects.empty();
  }
  // The marker is read off the workspace mutex: it is the store's, not the workspace's.
  if (!listed && !sweeper->has_host_marker(state, conn.id)) return {};
  try {
    std::thread([held = state.shared_from_this(), conn, sweeper = std::move(sweeper)] { sweeper->sweep(*held, conn); })
        .detach();
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
  return {};
}

}  // namespace seed_plans
