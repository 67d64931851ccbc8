/*
 * Finishes a new thread's clone in the background once the launch has gone ahead. run_settle()
 * fetches, then under the clone's guard moves the clone onto origin, seeds files and captures a
 * baseline; after that it saves the result, relaunches the agent if files it depends on changed,
 * and starts the deferred-folder restore. SettleThreads runs this on a detached thread that keeps
 * the state alive. A SettleTicket holds the job's latch, through which StateSettleLatches lets
 * other code wait for the settle.
 */
#include "agents-plugin/agents/launch/new_thread_settle/settle_thread.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/managed_base/managed_base.hpp"
#include "agents-plugin/agents/creation/session_snapshot/host_clients.hpp"
#include "agents-plugin/agents/launch/relaunch/relaunch.hpp"
#include "agents-plugin/agents/launch/spawn_admission/spawn_admission.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/sides/baseline/baseline_capture.hpp"
#include "agents-plugin/clones/bootstrap/clone_bootstrap/bootstrap.hpp"
#include "agents-plugin/clones/bootstrap/git_containment/containment.hpp"
#include "agents-plugin/clones/seeding/deferred_folders/deferred.hpp"
#include "agents-plugin/clones/paths/clone_git/git.hpp"
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "agents-plugin/clones/paths/untracked_listing/listing.hpp"
#include "agents-plugin/clones/copy/clone_seed_apply/seed_apply.hpp"
#include "agents-plugin/clones/seeding/clone_seed_plan/seed_plan.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "engine/enginelog/escape.hpp"

namespace new_thread {

namespace {

namespace fs = std::filesystem;
namespace clone = agents::clone;
namespace cc = corrald_client;

constexpr std::string_view kFailedToSpawn = "failed to spawn thread";

// Whole milliseconds, rounded toward zero: 1.9 ms gives 1.
std::int64_t st_ms_since(std::chrono::steady_clock::time_point start) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return std::max<std::int64_t>(ms, 0);
}

bool st_exists(const fs::path& path) {
  std::error_code ec;
  // With an error code passed in, a path that can't be examined reads as absent instead of
  // throwing.
  return fs::exists(path, ec);
}

// The paths of a git -z listing; none when git failed.
std::vector<std::string> st_paths(const std::optional<std::string>& listing) {
  // Splitting on NUL keeps file names with spaces or newlines whole.
  return listing ? clone::split_nul(*listing) : std::vector<std::string>{};
}

CatchUp st_skipped(std::string reason) { return CatchUp{CatchUp::Kind::skipped, {}, std::move(reason)}; }

// No branch to follow: the clone's first fetch and reset onto origin.
CatchUp st_bootstrap(const fs::path& clone_dir, const clone::GitTiming& timing) {
  clone::clone_bootstrap(clone_dir, timing);
  // If HEAD still names no commit after the bootstrap, there is nothing checked out to list, and
  // the catch-up counts as skipped.
  if (!clone::git_stdout(clone_dir, {"rev-parse", "--verify", "HEAD"})) return st_skipped("no-default-branch");
  // There is no earlier commit to compare with, so all tracked files count as changed. A
  // repository that tracks a CLAUDE.md therefore leads to a relaunch.
  CatchUp out{CatchUp::Kind::advanced, st_paths(clone::git_stdout_raw(clone_dir, {"ls-files", "-z"})), {}};
  clone::nested_refresh(clone_dir, timing);
  return out;
}

// Moves the clone to `ref` if that loses no commit, and reports which paths changed. A ref that is
// missing or already equal to HEAD yields the default result, not a skip.
CatchUp st_fast_forward(const fs::path& clone_dir, const std::string& ref) {
  const auto head = clone::git_stdout(clone_dir, {"rev-parse", "HEAD"});
  if (!head) return st_skipped("no-head");
  // The ref is resolved to a commit id once, so the diff and the merge below work on the same
  // target even if the ref moves in between.
  const auto target = clone::git_stdout(clone_dir, {"rev-parse", "--verify", ref});
  if (!target || *target == *head) return CatchUp{};
  // HEAD must be an ancestor of the target. One local commit that origin lacks is enough to make
  // this "diverged" and leave the clone as it is.
  if (!clone::git_ok(clone_dir, {"merge-base", "--is-ancestor", *head, *target})) return st_skipped("diverged");
  // Both sides of a rename, and paths as they are (unquoted).
  std::vector<std::string> changed =
      st_paths(clone::git_stdout_raw(clone_dir, {"diff", "--name-only", "--no-renames", "-z", *head, *target}));
  // Git refuses this when uncommitted changes would be overwritten. The clone then stays on its
  // commit and the list of changed paths is dropped.
  if (clone::git_ok(clone_dir, {"merge", "--ff-only", "--quiet", *target}))
    return CatchUp{CatchUp::Kind::advanced, std::move(changed), {}};
  applog::warn("clone", fmt::format("{}: fast-forward onto {} refused — staying on the carried ref",
                                    enginelog::escaped(clone_dir.native()), enginelog::escaped(ref)));
  return st_skipped("ff-refused");
}

std::string_view st_release_word(cc::ReleaseOutcome outcome) {
  return gui::release_outcome_name(static_cast<std::uint8_t>(outcome));
}

// Gives nullopt when no engine client exists for the agent, which st_relaunch() takes as nothing
// to do.
std::optional<cc::ReleaseOutcome> st_engine_release(agents_plugin::AppState& state, std::string_view agent,
                                                    std::chrono::milliseconds wait) {
  const cc::ClientPtr client = gui::existing_corrald_for_agent(state, agent);
  if (!client) return std::nullopt;
  if (cc::has_live_child(client, agent)) return gui::release_child_for_relaunch(client, agent, wait);
  // Without a live child a spawn may still be on its way, so this release covers a pending one as
  // well.
  return cc::release_including_pending_spawn(client, agent, wait);
}

std::expected<void, std::string> st_plugin_respawn(agents_plugin::AppState& state, std::string_view project_id,
                                                   std::string_view agent_id) {
  auto reply = gui::gui_spawn_blocking(state.app(), state, std::string(project_id), std::string(agent_id));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

// The pointer leads into `ws` itself, so it is good only until the project or agent lists change
// or the workspace is moved from. Null when no agent has the id.
workspace::Agent* st_find_agent(workspace::Workspace& ws, std::string_view agent_id) {
  for (workspace::Project& p : ws.projects)
    for (workspace::Agent& a : p.agents)
      if (a.id == agent_id) return &a;
  return nullptr;
}

// What the settle stores: the baseline on the agent, and the seed's facts on
// its project.
struct StSettled {
  clone::Fingerprints baseline;
  bool base_behind_origin = false;
  bool seed_no_local_source = false;
};

enum class StPersist : std::uint8_t { saved, superseded };

// Stores the settle's result if the agent still uses the clone the job was made for. The write
// guard is held from the copy to the swap, so the copy can't go stale in between.
std::expected<StPersist, std::string> st_persist(agents_plugin::AppState& state, const launch_prep::SettleJob& job,
                                                 const StSettled& settled) {
  auto handle = store::Store::for_app(state, state.store());
  if (!handle) return std::unexpected(handle.error().text());
  auto guard = handle->lock_for_write();
  if (!guard) return std::unexpected(guard.error().text());
  // Edited as a copy and put in place only once saved, so the in-memory
  // workspace never holds what a refused save did not write.
  workspace::Workspace copy = guard->workspace();
  workspace::Agent* agent = st_find_agent(copy, job.agent_id);
  // The agent may have been removed or given another clone while the settle ran. A baseline taken
  // from the old directory would then be wrong for it, so nothing is saved.
  if (!agent || !agent->clone_path || fs::path(*agent->clone_path) != job.working_dir) return StPersist::superseded;
  agent->baseline_fingerprint = settled.baseline;
  // Clears the "pending" mark alone; any other preparation text stays.
  if (agent->preparation && *agent->preparation == "pending") agent->preparation.reset();
  for (workspace::Project& p : copy.projects) {
    if (p.id != job.project_id) continue;
    p.base_behind_origin = settled.base_behind_origin;
    p.seed_no_local_source = settled.seed_no_local_source;
  }
  if (auto saved = store::save_copy(*guard, copy); !saved) return std::unexpected(saved.error().text());
  guard->workspace() = std::move(copy);
  return StPersist::saved;
}

// Releases the agent's running child and spawns it again, through the seams where they are set and
// the application's own routines otherwise.
void st_relaunch(agents_plugin::AppState& state, const launch_prep::SettleJob& job, const SettleSeams& seams) {
  const auto release = seams.release ? seams.release(state, job.agent_id, seams.release_wait)
                                     : st_engine_release(state, job.agent_id, seams.release_wait);
  if (!release) return;
  const std::string agent = enginelog::value(job.agent_id);
  applog::info("thread.settle_relaunch", fmt::format("agent={} release={}", agent, st_release_word(*release)));
  // Any outcome but Released ends here, so no second process is started beside a child that wasn't
  // reported as released.
  if (*release != cc::ReleaseOutcome::Released) return;
  const auto respawned = seams.respawn ? seams.respawn(state, job.project_id, job.agent_id)
                                       : st_plugin_respawn(state, job.project_id, job.agent_id);
  if (!respawned)
    applog::warn("thread.settle_relaunch",
                 fmt::format("agent={} outcome=failed err={}", agent, enginelog::escaped(respawned.error())));
}

}  // namespace

// Gives "current", "advanced:3" for three changed paths, or "skipped:diverged" with the reason.
std::string CatchUp::log_form() const {
  switch (kind) {
    case Kind::current: return "current";
    case Kind::advanced: return fmt::format("advanced:{}", changed.size());
    case Kind::skipped: return "skipped:" + reason;
  }
  return "current";
}

// Brings the clone up to origin's default branch. The checks run before any fetch or merge, so a
// clone on a reopened branch, or one whose git data lies outside it, is left untouched.
CatchUp catch_up_clone(const fs::path& clone_dir, const clone::GitTiming& timing) {
  if (clone::has_reopened_branch_marker(clone_dir)) return st_skipped("reopened-branch");
  if (!clone::has_git_dir(clone_dir)) return st_skipped("not-a-repo");
  if (!clone::check_git_contained(clone_dir, clone_dir)) return st_skipped("git-not-contained");
  const std::optional<std::string> branch = clone::default_branch(clone_dir);
  if (!branch) return st_bootstrap(clone_dir, timing);
  clone::refresh_if_stale(clone_dir, timing);
  // A default branch "main" is followed as "origin/main", the ref that the refresh above may just
  // have moved.
  CatchUp out = st_fast_forward(clone_dir, "origin/" + *branch);
  clone::nested_refresh(clone_dir, timing);
  return out;
}

bool path_triggers_relaunch(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // CLAUDE.md and CLAUDE.local.md count at any depth, the other two at the root only:
  // "docs/CLAUDE.md" and ".claude/settings.json" trigger, "sub/.mcp.json" and "sub/.claude/x"
  // don't.
  return last == "CLAUDE.local.md" || last == "CLAUDE.md" || path == ".mcp.json" || path.starts_with(".claude/");
}

// Swapping the members out first makes a second call do nothing. The latch leaves the map before
// it settles, and the map's mutex is free again by the time waiters wake.
void SettleTicket::release() noexcept {
  const std::shared_ptr<Latch> latch = std::exchange(latch_, nullptr);
  if (!latch) return;
  if (SettleLatches* const latches = std::exchange(latches_, nullptr)) {
    // Only this ticket's own latch: a later launch's newer one stays.
    std::lock_guard lock(latches->mutex);
    if (const auto it = latches->latches.find(agent_id_); it != latches->latches.end() && it->second == latch)
      latches->latches.erase(it);
  }
  latch->settle();
}

void run_settle(agents_plugin::AppState& state, launch_prep::SettleJob job, const SettleSeams& seams) {
  // Created before any other work so that the early return below has a ticket to give up too.
  SettleTicket ticket(&state.settle_latches, job.agent_id, std::move(job.latch));
  const auto total = std::chrono::steady_clock::now();
  // A reference into `job`, which therefore must stay whole until the end of this function.
  const fs::path& clone_dir = job.working_dir;
  const std::string agent = enginelog::value(job.agent_id);

  // The early fetch needs no guard: it touches origin's refs only. Never
  // through a clone whose git data lies elsewhere (the project's own
  // repository, say): the catch-up refuses such a clone as well.
  if (st_exists(clone_dir) && !clone::has_reopened_branch_marker(clone_dir) &&
      clone::git_containment(clone_dir, clone_dir) == clone::Containment::Contained)
    clone::refresh_if_stale(clone_dir, seams.git);

  std::unique_lock<std::mutex> guard;
  // A job without a clone guard runs the same steps unlocked.
  if (job.clone_guard) guard = std::unique_lock<std::mutex>(*job.clone_guard);
  // Looked up again because the clone may have been removed while this thread waited for the
  // guard.
  if (!st_exists(clone_dir)) {
    applog::info("thread.settle", fmt::format("agent={} outcome=gone", agent));
    return;
  }

  auto step = std::chrono::steady_clock::now();
  const CatchUp catch_up = catch_up_clone(clone_dir, seams.git);
  const std::int64_t catch_up_ms = st_ms_since(step);

  step = std::chrono::steady_clock::now();
  // Seeding follows the catch-up, so the files land on the tree as it will stay, and the baseline
  // below covers both.
  const clone::SeedPlan plan = clone::seed_plan(job.project_folder, job.sibling_clone_paths, job.baseline_globs, true);
  clone::seed_apply(plan.files, clone_dir);
  const std::int64_t seed_ms = st_ms_since(step);

  step = std::chrono::steady_clock::now();
  // Filled by position: plan.husk becomes base_behind_origin, and plan.no_local_source becomes
  // seed_no_local_source.
  StSettled settled{clone::capture_baseline(clone_dir), plan.husk, plan.no_local_source};
  const std::int64_t baseline_ms = st_ms_since(step);
  // Let go before the save, the relaunch and the restore, so none of them holds up others waiting
  // for the clone.
  if (guard.owns_lock()) guard.unlock();

  applog::info("thread.settle",
               fmt::format("agent={} catch_up={} catch_up_ms={} seed_ms={} baseline_ms={} baseline_files={} total_ms={}",
                           agent, catch_up.log_form(), catch_up_ms, seed_ms, baseline_ms, settled.baseline.size(),
                           st_ms_since(total)));

  // A failed or superseded save is logged and doesn't stop the steps after it.
  const auto persisted = st_persist(state, job, settled);
  if (!persisted) {
    applog::warn("thread.settle_persist",
                 fmt::format("agent={} outcome=failed err={}", agent, enginelog::escaped(persisted.error())));
  } else if (*persisted == StPersist::superseded) {
    applog::info("thread.settle_persist", fmt::format("agent={} outcome=superseded", agent));
  }

  // A move that changed just src/a.cpp passes without a relaunch; one changed trigger path among
  // many is enough for it.
  if (catch_up.kind == CatchUp::Kind::advanced &&
      std::any_of(catch_up.changed.begin(), catch_up.changed.end(),
                  [](const std::string& path) { return path_triggers_relaunch(path); }))
    st_relaunch(state, job, seams);

  // Comes after the relaunch, so waiters don't wake while the agent is being replaced, and before
  // the restore, so they don't wait for the deferred folders.
  ticket.release();

  const std::vector<clone::SeededDir> dirs = clone::resolve_deferred_dirs(job.project_folder, job.sibling_clone_paths);
  if (auto kicked = managed_base::maybe_kick_deferred_restore(state, job.agent_id, job.project_folder, clone_dir,
                                                              job.sibling_clone_paths, dirs, true);
      !kicked) {
    applog::warn("thread.settle_restore", fmt::format("agent={} err={}", agent, enginelog::escaped(kicked.error())));
  }
}

std::expected<void, std::string> SettleThreads::spawn_settle(agents_plugin::AppState& state,
                                                             launch_prep::SettleJob job) {
  std::shared_ptr<agents_plugin::AppState> keep = state.weak_from_this().lock();
  // Empty when no shared pointer owns the state any more. The detached thread would have nothing
  // to keep alive, so the job is refused and its latch goes to a ticket.
  if (!keep) {
    SettleTicket dropped(&state.settle_latches, job.agent_id, std::move(job.latch));
    return std::unexpected(std::string(kFailedToSpawn));
  }
  // A thread that cannot start still wakes whoever waits for the settle.
  const std::shared_ptr<Latch> latch = job.latch;
  // Copied up front because the job is moved into the thread's closure, and the handler below
  // still needs both values if the thread can't start.
  const std::string agent_id = job.agent_id;
  try {
    // The closure owns the state pointer, the job and a copy of the seams, so the thread needs
    // nothing from this SettleThreads once detached.
    std::thread([keep, job = std::move(job), seams = seams_]() mutable {
      run_settle(*keep, std::move(job), seams);
      keep.reset();
    }).detach();
  } catch (const std::system_error&) {
    SettleTicket dropped(&state.settle_latches, agent_id, latch);
    return std::unexpected(std::string(kFailedToSpawn));
  }
  return {};
}

gui::SettleWait StateSettleLatches::wait(std::string_view agent_id, std::chrono::milliseconds limit) {
  const std::shared_ptr<agents_plugin::AppState> state = state_.lock();
  if (!state) return gui::SettleWait::no_latch;
  switch (state->settle_latches.wait(agent_id, limit)) {
    // No entry means that none was registered or that the settle has already released it. Either
    // way there is nothing to wait for, as when the state itself is gone.
    case SettleWait::unregistered: return gui::SettleWait::no_latch;
    case SettleWait::settled: return gui::SettleWait::settled;
    case SettleWait::timed_out: return gui::SettleWait::timed_out;
  }
  return gui::SettleWait::timed_out;
}

}  // namespace new_thread
