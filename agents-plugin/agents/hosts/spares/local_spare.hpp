// A local project's spare clone: the ready-made clone ".spare-<project id>"
// beside the agents' clones that the next agent added to the project takes by
// one rename. maybe_build_spare_at builds it when it is missing, brings its
// origin ref of the default branch up to date from the project, warms it with
// the project's build-output folders and restores the deferred folders into
// it. All outcomes are log lines.
//
// Blocks its thread (git runs, whole-tree copies, pauses of up to 30 s):
// callers run it on a background thread, holding no guard. It takes the
// project's spare guard itself for the build and each publishing step of the
// warm, never during the fetches, the planning or the pauses; the guard is
// taken alone, the cold-build counts' mutex only for a look-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/clones/bootstrap/clone_create/create.hpp"
#include "agents-plugin/clones/seeding/deferred_folders/deferred.hpp"
#include "agents-plugin/clones/bootstrap/clone_bootstrap/fetch.hpp"
#include "kit/capture.hpp"

namespace spares {

// The limits a spare's work runs with; tests shorten them.
struct SpareOptions {
  // The warm's rhythm: after every 200 copies a pause of 15 ms, then polls of
  // 150 ms while a cold build of the project runs, at most 200 of them (30 s).
  agents::clone::RestorePauses warm;
  // The same for the deferred folders' restore.
  agents::clone::RestorePauses restore;
  // The local fetch of the default branch's origin ref from the project: 10 s,
  // 1 s grace, 8 MiB of each stream kept.
  subprocess::CaptureBudget ref_sync = agents::clone::limited_git_budget();
  // The project's fetch from its origin, and the clock of the last-fetch marker.
  agents::clone::GitTiming git;
  // The spare's creation.
  agents::clone::CreateOptions create;
  // A spare built here has its index refreshed once the second its files
  // were written in has passed: git compares every file written in the same
  // second as the index by its contents, which the claiming agent's reset
  // would otherwise do for the whole tree.
  std::chrono::milliseconds index_settle{1000};
};

// Keeps the project's spare at `spare_dir` ready (see the header comment):
// nothing without a .git in `project`; nothing with `require_head` (a managed
// base) and no commit; with a cold build of `project_key` in flight only the
// project's fetch ("INFO spare_build_deferred project= reason=cold-build-in-
// flight"); without a spare folder only the fetch. A spare that exists is not
// rebuilt; a spare built here gets its index refreshed at the end, under the
// guard, once its files' second has passed. `spare_guard` is the project's; `cold_builds` counts its clone
// builds without a spare.
void maybe_build_spare_at(std::mutex& spare_guard, bool require_head, std::string_view project_key,
                          const std::filesystem::path& project, const thread_gate::ColdBuildCounts& cold_builds,
                          const std::optional<std::filesystem::path>& spare_dir, const SpareOptions& options = {});

// The staging folder of a warm entry whose target is `target`:
// "<target's name>.vantory-warming-<pid>-<n>" beside it, n a process-wide
// counter taken once per call.
std::filesystem::path warm_staging_path(const std::filesystem::path& target);

}  // namespace spares
