#include "agents-plugin/agents/hosts/spares/local_spare.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents-plugin/agents/hosts/spares/remote_pass.hpp"
#include "agents-plugin/agents/hosts/spares/tree_copy.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/paths/clone_git/git.hpp"
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/clones/seeding/spare_refresh/spare_refresh.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/utf8.hpp"

namespace spares {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Staging folders of this process's warms, numbered once each.
std::atomic<std::uint32_t> ls_warm_counter{0};

// Whether the path's metadata can be read (links followed).
bool ls_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Whether anything is at the path (a link not followed).
bool ls_occupied(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string ls_ms_since(Clock::time_point start) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string ls_shown(const fs::path& path) { return enginelog::value(kit::lossy_utf8(path.native())); }

// Step 6: the spare made when it is missing, under the guard; true when it
// was made here.
bool ls_build(std::mutex& guard, const fs::path& project, const fs::path& spare, const SpareOptions& options) {
  std::lock_guard lock(guard);
  if (ls_exists(spare)) return false;
  const auto start = Clock::now();
  auto made = agents::clone::create_clone(project, spare, agents::clone::CloneMode::Spare, options.create);
  if (!made) {
    applog::warn("spare build failed:", enginelog::escaped(made.error().text()));
    return false;
  }
  agents::clone::sync_origin_remote(project, spare);
  applog::info("spare_built", "dst=" + ls_shown(spare) + " dur_ms=" + ls_ms_since(start));
  return true;
}

// The index of a spare built at `built` refreshed once `settle` has passed:
// its entries then carry their files' times and a later reset reads the
// times, not the contents. Under the guard, so no claim moves the spare
// while git writes its index.
void ls_settle_index(std::mutex& guard, const fs::path& spare, std::chrono::system_clock::time_point built,
                     std::chrono::milliseconds settle) {
  std::this_thread::sleep_until(built + settle);
  std::lock_guard lock(guard);
  if (ls_exists(spare)) (void)agents::clone::git_ok(spare, {"update-index", "-q", "--refresh"});
}

// Step 7: the spare's origin ref of its branch taken from the project.
void ls_ref_sync(const fs::path& project, const fs::path& spare, const SpareOptions& options) {
  std::optional<std::string> branch = agents::clone::origin_branch_ref(spare);
  if (!branch) {
    auto head = agents::clone::git_stdout(spare, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (head && *head != "HEAD") branch = std::move(head);
  }
  if (!branch) return;
  const std::string ref = "refs/remotes/origin/" + *branch;
  // An absolute path, so git never reads the project as an option or a host.
  std::error_code ec;
  const fs::path source = fs::absolute(project, ec);
  if (ec) return;
  spawn_gate::Command command = spawn_gate::command("git");
  command.args({"-C", spare.native(), "fetch", source.native(), "+" + ref + ":" + ref});
  const auto start = Clock::now();
  auto run = subprocess::capture_until(command, std::nullopt, options.ref_sync);
  std::optional<subprocess::Output> output;
  if (run) {
    if (auto collected = std::move(*run).into_output()) output = std::move(*collected);
  }
  const std::string shown = ls_shown(spare);
  if (!output) {
    applog::warn("clone", shown + ": local ref sync from base timed out — leaving carried ref");
    return;
  }
  if (!output->status.success()) {
    applog::warn("clone", shown + ": local ref sync from base failed (base has no origin/" +
                              enginelog::value(*branch) + "?) — leaving carried ref");
    return;
  }
  agents::clone::write_last_fetch(spare, options.git);
  applog::info("clone_ref_synced",
               "clone=" + shown + " branch=" + enginelog::value(*branch) + " dur_ms=" + ls_ms_since(start));
}

enum class WarmOutcome : std::uint8_t { Warmed, Claimed, Error };

// The pause after a batch of copies, the guard released: a short breath,
// then waits while a cold build of the project runs, up to the cap.
void ls_pause(std::string_view key, const thread_gate::ColdBuildCounts& counts,
              const agents::clone::RestorePauses& pauses) {
  std::this_thread::sleep_for(pauses.between_batches);
  for (std::size_t i = 0; i < pauses.busy_sleeps && spare_generation_recorded(counts, key); ++i) {
    std::this_thread::sleep_for(pauses.busy_sleep);
  }
}

// One build-output folder copied into a staging folder beside its target in
// the spare and published by one rename. The guard is held while copies run
// and released for the pauses; a spare gone at any check was claimed.
WarmOutcome ls_copy_entry(std::mutex& guard, const fs::path& source, const fs::path& target, const fs::path& spare,
                          std::string_view key, const thread_gate::ColdBuildCounts& counts,
                          const SpareOptions& options) {
  auto ops = plan_tree_copy(source);
  if (!ops) {
    applog::warn("spare warm plan failed:", enginelog::escaped(kit::describe(ops.error())));
    return WarmOutcome::Error;
  }
  const fs::path staging = warm_staging_path(target);
  const auto discard = [&] { (void)agents::clone::remove_clone(staging, options.create.pauses); };

  std::unique_lock lock(guard);
  if (!ls_exists(spare)) return WarmOutcome::Claimed;
  if (::mkdir(staging.c_str(), 0777) != 0) {
    const kit::IoError error = kit::last_error("create " + kit::lossy_utf8(staging.native()));
    const bool gone = !ls_exists(spare);
    lock.unlock();
    if (gone) return WarmOutcome::Claimed;
    applog::warn("spare warm staging create failed:", enginelog::escaped(kit::describe(error)));
    return WarmOutcome::Error;
  }
  if (struct stat st {}; ::stat(source.c_str(), &st) == 0) ::chmod(staging.c_str(), st.st_mode & 07777);

  const std::size_t batch = std::max<std::size_t>(options.warm.batch_steps, 1);
  std::size_t applied = 0;
  for (const CopyOp& op : *ops) {
    if (auto done = apply_copy_op(op, source, staging); !done) {
      if (!ls_exists(spare)) {
        lock.unlock();
        discard();
        return WarmOutcome::Claimed;
      }
      applog::warn("spare warm op failed:", enginelog::escaped(kit::describe(done.error())));
      // Still under the guard, so a claim cannot carry the half copy into an agent's clone.
      discard();
      return WarmOutcome::Error;
    }
    if (++applied % batch == 0) {
      lock.unlock();
      ls_pause(key, counts, options.warm);
      lock.lock();
      if (!ls_exists(spare)) {
        lock.unlock();
        discard();
        return WarmOutcome::Claimed;
      }
    }
  }
  if (!ls_exists(spare)) {
    lock.unlock();
    discard();
    return WarmOutcome::Claimed;
  }
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    const kit::IoError error = kit::last_error("rename " + kit::lossy_utf8(staging.native()) + " -> " +
                                               kit::lossy_utf8(target.native()));
    applog::warn("spare warm publish rename failed:", enginelog::escaped(kit::describe(error)));
    discard();
    return WarmOutcome::Error;
  }
  return WarmOutcome::Warmed;
}

// Step 8: the project's build-output folders the spare lacks, copied in.
void ls_warm(std::mutex& guard, const fs::path& project, const fs::path& spare, std::string_view key,
             const thread_gate::ColdBuildCounts& counts, const SpareOptions& options) {
  std::vector<fs::path> plan;
  agents::clone::build_output_dirs(project, project, plan);
  if (plan.empty()) return;
  const auto start = Clock::now();
  const std::string shown = ls_shown(spare);
  std::vector<std::string> warmed;
  for (const fs::path& entry : plan) {
    if (!ls_exists(spare)) {
      applog::info("spare_warm_aborted", "dst=" + shown + " reason=claimed");
      return;
    }
    const fs::path target = spare / entry;
    if (ls_occupied(target)) continue;
    switch (ls_copy_entry(guard, project / entry, target, spare, key, counts, options)) {
      case WarmOutcome::Warmed:
        warmed.push_back(kit::lossy_utf8(entry.filename().native()));
        break;
      case WarmOutcome::Claimed:
        applog::info("spare_warm_aborted", "dst=" + shown + " reason=claimed");
        return;
      case WarmOutcome::Error:
        applog::warn("spare_warm_aborted", "dst=" + shown + " reason=error");
        break;
    }
  }
  if (warmed.empty()) return;
  std::string names;
  for (const std::string& name : warmed) {
    if (!names.empty()) names += ',';
    names += name;
  }
  applog::info("spare_warmed", "dst=" + shown + " dirs=[" + names + "] dur_ms=" + ls_ms_since(start));
}

}  // namespace

fs::path warm_staging_path(const fs::path& target) {
  const std::uint32_t n = ls_warm_counter.fetch_add(1, std::memory_order_relaxed);
  return target.parent_path() / (target.filename().native() + std::string(agents::clone::kWarmingMark) + "-" +
                                 std::to_string(::getpid()) + "-" + std::to_string(n));
}

void maybe_build_spare_at(std::mutex& spare_guard, bool require_head, std::string_view project_key,
                          const fs::path& project, const thread_gate::ColdBuildCounts& cold_builds,
                          const std::optional<fs::path>& spare_dir, const SpareOptions& options) {
  if (!agents::clone::has_git_dir(project)) return;
  if (require_head && !agents::clone::git_stdout(project, {"rev-parse", "--verify", "HEAD"})) return;
  if (spare_generation_recorded(cold_builds, project_key)) {
    applog::info("spare_build_deferred", "project=" + enginelog::value(project_key) + " reason=cold-build-in-flight");
    agents::clone::base_fetch(project, options.git);
    return;
  }
  agents::clone::base_fetch(project, options.git);
  if (!spare_dir) return;
  const fs::path& spare = *spare_dir;

  const bool built = ls_build(spare_guard, project, spare, options);
  const auto built_at = std::chrono::system_clock::now();
  if (agents::clone::has_git_dir(spare) && agents::clone::has_git_dir(project)) ls_ref_sync(project, spare, options);
  if (ls_exists(spare)) ls_warm(spare_guard, project, spare, project_key, cold_builds, options);

  const auto dirs = agents::clone::resolve_deferred_dirs(project, {});
  (void)agents::clone::restore_deferred_dirs(
      dirs, spare, &spare_guard, [&] { return spare_generation_recorded(cold_builds, project_key); }, options.restore);
  if (built) ls_settle_index(spare_guard, spare, built_at, options.index_settle);
}

}  // namespace spares
