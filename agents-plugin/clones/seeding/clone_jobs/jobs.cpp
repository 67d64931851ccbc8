/*
 * Prepares clones before they are needed and starts the fetches that keep project folders current.
 * The eager job has three stages: provisioning under the agent's clone guard, restoring deferred
 * folders once the guard is free, then offering the life cycle a chance to build a spare.
 * Provisioning reports nothing back, so the restore stage looks at the disk to learn whether a
 * clone exists. One-off refreshes run on detached threads that own their inputs, while the
 * start-up refresh runs on its caller's thread.
 */
#include "agents-plugin/clones/seeding/clone_jobs/jobs.hpp"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/bootstrap/clone_bootstrap/bootstrap.hpp"
#include "agents-plugin/clones/seeding/spare_refresh/spare_refresh.hpp"
#include "engine/enginelog/escape.hpp"

namespace agents::clone {
namespace {

namespace fs = std::filesystem;

bool ej_exists(const fs::path& path) {
  // stat follows links and its errors are not told apart, so a dangling link or an unreadable
  // parent counts as absent.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::int64_t ej_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The part of the job that runs under the agent's clone guard.
void ej_provision(LifeCycle& life_cycle, const EagerCloneJob& job, const EagerJobOptions& options,
                  std::chrono::steady_clock::time_point start) {
  const std::string agent = enginelog::value(job.agent_id);
  if (!life_cycle.take_pending_eager_clone(job.agent_id)) {
    applog::info("eager_clone_aborted", "agent=" + agent + " reason=removed-before-publish");
    return;
  }
  // The order of the operands matters: the pending reset is taken only for a claimed spare, and
  // the refresh runs only if there was a reset to take.
  if (job.claimed_spare && life_cycle.take_pending_spare_reset(job.agent_id) &&
      !spare_config_refresh(job.project_folder, job.clone_path, CloneMode::Eager, options.create)) {
    // The untrusted spare is still there: creating would take it as the agent's clone.
    applog::warn("eager clone provision failed:", "the discarded spare could not be removed");
    return;
  }

  // Keeps the state from before seeding and creation, because the origin decision further down
  // needs to know whether the clone was built here.
  const bool clone_missing = !ej_exists(job.clone_path);
  life_cycle.seed_managed_base_if_needed(job.managed_base, clone_missing, job.project_folder,
                                         job.sibling_clone_paths);
  // Lives until this function returns, so the mark covers the creation and is dropped on failure
  // too, still under the guard.
  std::unique_ptr<LifeCycle::Held> cold;
  if (!ej_exists(job.clone_path)) cold = life_cycle.cold_build(job.project_id);

  if (auto created = create_clone(job.project_folder, job.clone_path, CloneMode::Eager, options.create); !created) {
    // No clone was made: the agent's start makes it itself, so nothing here says it is provisioned.
    applog::warn("eager clone provision failed:", enginelog::escaped(created.error().text()));
    return;
  }
  // A clone built here from the project's git data carries the project's
  // remotes; the launch brings the origins in step again in any case.
  if (!clone_missing || !builds_from_git_data(job.project_folder)) sync_origin_remote(job.project_folder, job.clone_path);
  applog::info("eager_clone_provisioned", "agent=" + agent + " claimed=" + (job.claimed_spare ? "true" : "false") +
                                              " dur_ms=" + std::to_string(ej_ms_since(start)));
}

// The thread is detached, so the body must own whatever it uses; std::thread reports a failed
// start by throwing, which becomes false here.
bool ej_start(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

void eager_clone_job(LifeCycle& life_cycle, const EagerCloneJob& job, const EagerJobOptions& options) {
  // Taken before the guard, so the logged duration includes the time spent waiting for it.
  const auto start = std::chrono::steady_clock::now();
  {
    // Declared before the lock, so the mutex is still alive when the lock releases it.
    const std::shared_ptr<std::mutex> guard = life_cycle.clone_guard(job.agent_id);
    std::lock_guard lock(*guard);
    ej_provision(life_cycle, job, options, start);
  }
  // After an abort or a failed creation there may be no folder, and then no claim is made. A
  // successful claim is paired with the release below.
  if (ej_exists(job.clone_path) && life_cycle.try_claim_restore(job.agent_id)) {
    const std::vector<SeededDir> dirs = resolve_deferred_dirs(job.project_folder, job.sibling_clone_paths);
    (void)restore_deferred_dirs(dirs, job.clone_path, nullptr, {}, options.restore);
    life_cycle.release_restore(job.agent_id);
  }
  life_cycle.maybe_build_spare_at(job.managed_base, job.project_id, job.project_folder, job.clone_parent);
}

bool spawn_base_refresh(fs::path project_folder, GitTiming timing) {
  // Both values are moved into the closure because the thread may run after this call has
  // returned.
  return ej_start([project_folder = std::move(project_folder), timing = std::move(timing)] {
    base_fetch(project_folder, timing);
  });
}

void spawn_startup_base_refresh(const std::vector<std::string>& project_paths, const GitTiming& timing) {
  for (const std::string& path : project_paths) base_fetch(path, timing);
}

}  // namespace agents::clone
