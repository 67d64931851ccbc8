/*
 * Measures clones in the background and offers each result to the store. run_disk_walks passes the
 * jobs to the bounded-work runner, which calls walk_job for them; each job waits for a slot of the
 * disk-walk gate, reads its cutoff, walks the tree and commits through the guard it carries. Only
 * an accepted commit is followed by the update event.
 */
#include "agents-plugin/history_and_disk/disk/walk_runner.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/base/bounded_work/bounded_work.hpp"
#include "agents-plugin/history_and_disk/disk/walks.hpp"

namespace disk {

std::optional<CloneId> clone_identity(const std::filesystem::path& clone) {
  const auto made = clone_created_at(clone);
  if (!made || made->sec < 0) return std::nullopt;
  const auto sec = static_cast<std::uint64_t>(made->sec);
  // Keeps the product and sum below from wrapping: with nsec 0 the largest second accepted is
  // 18,446,744,073.
  if (sec > (std::numeric_limits<std::uint64_t>::max() - made->nsec) / 1'000'000'000u) return std::nullopt;
  return CloneId{sec * 1'000'000'000u + made->nsec};
}

namespace {

bool walk_job(const DiskWalkJob& job, const DiskWalkEnv& env) {
  bounded_work::Permit permit = bounded_work::disk_walk_gate().acquire();
  // every way out ends the agent's flight before the slot is given back
  struct EndFlight {
    const DiskWalkJob& job;
    // `end_flight` is declared after `permit`, and locals are destroyed in reverse order, so the
    // guard goes first.
    ~EndFlight() { job.guard.reset(); }
  } end_flight{job};
  // Read before the walk starts, since each file's time is compared with it.
  const auto cutoff = modified_at(job.clone);
  if (!cutoff) return false;
  UsageWalk walk;
  walk.cutoff = *cutoff;
  walk.cancel = env.cancel;
  // True here means cancelled; the partial sums are dropped with `walk`.
  if (walk_usage_tree(walk, job.clone, FolderClass::ordinary)) return false;
  UsageRow row{clone_identity(job.clone), job.agent_id, job.clone, walk.diverged_bytes, walk.cache_bytes,
               env.now()};
  if (!job.guard || !env.store || !env.store->commit(*job.guard, std::move(row))) {
    applog::info("disk_usage", fmt::format("dropped stale walk agent={} reason=invalidated", job.agent_id));
    return true;
  }
  applog::info("disk_usage", fmt::format("agent={} diverged_bytes={} cache_bytes={}", job.agent_id,
                                         walk.diverged_bytes, walk.cache_bytes));
  if (env.emit) {
    // A failed event is only logged: the row is already stored.
    if (auto sent = env.emit(); !sent)
      applog::warn("disk_usage", fmt::format("failed to emit event agent={}: {}", job.agent_id, sent.error()));
  }
  return true;
}

}  // namespace

void run_disk_walks(std::vector<DiskWalkJob> jobs, const DiskWalkEnv& env) {
  std::vector<bounded_work::Keyed<DiskWalkJob>> keyed;
  keyed.reserve(jobs.size());
  for (auto& job : jobs) keyed.push_back({std::move(job), std::nullopt});
  bounded_work::run_ordered(
      std::move(keyed), bounded_work::Limits{2, 2, std::nullopt, std::nullopt},
      [&env](const DiskWalkJob& job, auto) { return walk_job(job, env); },
      [](const DiskWalkJob&) { return false; },
      [](std::size_t index, const DiskWalkJob&, std::string_view reason) {
        applog::warn("disk_usage.walk_unfinished", fmt::format("job={} reason={}", index, reason));
      });
}

}  // namespace disk
