// The seed-plan cache of projects used on hosts, refreshed in the background
// after changes, and the filter and sweep pieces of orphan clones.
//
// Lock order: the seed-lock map's mutex alone and briefly; a project's seed
// lock, then the cache mutex (cache.hpp). The app state's workspace mutex is
// taken alone, for a short copy, and never while a plan is computed or a
// thread is started.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agents-plugin/agents/state/app_state/seed_plan_cache.hpp"
#include "agents-plugin/clones/seeding/clone_seed_plan/seed_plan.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "app/api/app.hpp"

namespace agents_plugin {
class AppState;
}

namespace transport {
struct HostConn;
}

namespace seed_plans {

using agents::clone::SeedPlan;
using agents::clone::SeedPlanRequest;

// ---- seed plans ----

// One request per project, in project order, that is available, has the
// given id (when one is given) and is used by a remote agent or seeded onto
// a host. A request names every clone path of the project's agents, sorted
// component by component, and a copy of its baseline globs.
std::vector<SeedPlanRequest> seed_plan_requests(const workspace::Workspace& ws,
                                                std::optional<std::string_view> project_id);

// Forgets the project's cached plan, then, when the project is used by a
// remote agent or seeded onto a host and `app` manages the state,
// recomputes it on an unnamed detached thread ("failed to spawn thread" when
// it cannot start; the cache stays empty).
std::expected<void, std::string> refresh_seed_plan_in_background(api::App& app, agents_plugin::AppState& state, std::string_view project_id);

// The same, handing the refresh thread to the caller instead of detaching
// it; none when there is nothing to plan or `app` manages no state. The
// thread plans on the state `app` manages (held weakly, as long as each plan
// takes) and never touches `app`.
std::expected<std::optional<std::thread>, std::string> start_seed_plan_refresh(api::App& app,
                                                                               agents_plugin::AppState& state,
                                                                               std::string_view project_id);

// The project's plan: none when its folder has no .git entry. Plans of one
// project are computed one at a time under its seed lock; a call that waited
// there takes the plan stored meanwhile when it still fits (same folder and
// clone paths, younger than the cache's max age), any other call computes
// afresh and stores the result. Blocks on the walk of the project.
std::optional<SeedPlan> refresh_seed_plan_at(agents_plugin::AppState& state, const SeedPlanRequest& request);

// The project's cached plan when it still fits: made at or after
// `made_since` when one is given, and remote_seed::plan_needs_refresh false
// for it against `project`, `siblings` and `base` with the cache's max age;
// none otherwise. The cache mutex is held only to find the entry: the folders
// the plan read are looked at off it, so one project's check (a large tree
// after a branch switch) never holds up another project's launch.
std::shared_ptr<const remote_seed::CachedSeedPlan> fitting_cached_seed_plan(
    agents_plugin::AppState& state, std::string_view project_id, const std::filesystem::path& project,
    const std::vector<std::filesystem::path>& siblings, const std::optional<std::filesystem::path>& base,
    std::optional<std::chrono::steady_clock::time_point> made_since = std::nullopt);

// Inserts or replaces the project's cached plan, made now, with what its
// listings read (`inputs`; none: its folders are not looked at).
void store_cached_seed_plan(agents_plugin::AppState& state, std::string_view project_id,
                            const std::filesystem::path& root, const std::vector<std::filesystem::path>& clone_paths,
                            const SeedPlan& plan, const remote_seed::PlanInputs& inputs = {});

// Removes the project's cached plan, if any.
void forget_cached_seed_plan(agents_plugin::AppState& state, std::string_view project_id);

// The project's seed lock, made on first use.
std::shared_ptr<std::mutex> project_seed_lock(agents_plugin::AppState& state, std::string_view project_id);

// ---- orphan clones ----

// The clone paths of agents live on this computer, as the hosts module knows
// them; the seam lets a test give its own.
class LiveClones {
 public:
  virtual ~LiveClones() = default;
  virtual std::vector<std::filesystem::path> live_local_clone_paths(agents_plugin::AppState& state) = 0;
};

// The candidates that are none of `live`, in candidate order; paths are
// compared component by component ("a/b/" is "a/b"). Each candidate dropped
// is logged "WARN orphan_suppressed_live path=<p>".
std::vector<std::string> scan_orphan_clones_suppressing_live(const std::vector<std::filesystem::path>& live,
                                                             const std::vector<std::string>& candidates);
// The same over the live set `live` gives now.
std::vector<std::string> scan_orphan_clones_suppressing_live(agents_plugin::AppState& state, LiveClones& live,
                                                             const std::vector<std::string>& candidates);

// One folder a cleanup removes, with its companion value.
struct CleanupRoot {
  std::string path;
  std::uint64_t companion = 0;

  bool operator==(const CleanupRoot&) const = default;
};

// The cleanup of an orphaned project on a host: its base and clones folders.
struct CleanupRequest {
  std::string host_id;
  std::vector<CleanupRoot> roots;   // <root>/base/<name>, then <root>/clones/<name>
  std::vector<std::string> items;   // nothing further for an orphaned project
  std::string project_name;
};

// The cleanup of `name` under `remote_base_root`; none when the name is not
// exactly one normal path component (empty, ".", "..", a "/" or "\" or a NUL
// byte in it) or the base root is empty (the roots would land at "/base").
std::optional<CleanupRequest> orphan_project_cleanup_request(std::string_view host_id,
                                                             std::string_view remote_base_root,
                                                             std::string_view name);

// How a host cleanup is admitted and run; the cleanup module gives the
// system one.
class HostCleanup {
 public:
  virtual ~HostCleanup() = default;
  // None when the cleanup completed; otherwise its refusal or failure code
  // ("cleanupInProgress", "inUse", "scanIncomplete", "unreachable", ...).
  virtual std::optional<std::string> run(agents_plugin::AppState& state, const CleanupRequest& request) = 0;
};

// Runs the cleanup: none when it completed, otherwise the code. Never throws.
std::optional<std::string> run_host_cleanup(agents_plugin::AppState& state, HostCleanup& cleanup,
                                            const CleanupRequest& request);

// The sweep's pass over a host's orphaned project names: a name without a
// cleanup request is dropped ("WARN orphan_sweep: dropping unsafe project-id
// entry"), a completed cleanup drops it ("INFO orphan_sweep.project_reclaimed"),
// a refusal keeps it ("INFO orphan_sweep: project kept for next sweep").
// Gives the names kept, in order.
std::vector<std::string> reclaim_orphaned_projects(agents_plugin::AppState& state, HostCleanup& cleanup,
                                                   std::string_view host_id, std::string_view remote_base_root,
                                                   const std::vector<std::string>& names);

// The orphan sweep of one host: whether a cleanup marker of the host is
// stored, and the sweep itself, run on its own thread. The sweep module
// gives the system one.
class HostSweep {
 public:
  virtual ~HostSweep() = default;
  virtual bool has_host_marker(agents_plugin::AppState& state, std::string_view host_id) = 0;
  virtual void sweep(agents_plugin::AppState& state, const transport::HostConn& conn) = 0;
};

// Starts the host's sweep on an unnamed detached thread when the host is
// known and has orphaned clones, sessions or projects or a cleanup marker;
// "failed to spawn thread" when it cannot start. The thread holds the state
// (the exit does not join it), never the application.
std::expected<void, std::string> sweep_host_orphans(agents_plugin::AppState& state,
                                                    const transport::HostConn& conn,
                                                    std::shared_ptr<HostSweep> sweeper);

}  // namespace seed_plans
