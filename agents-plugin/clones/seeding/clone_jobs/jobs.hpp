// The jobs that prepare clones and project folders ahead of need, each run
// once and never retried: the eager clone job, which builds an added agent's
// clone so that it is usually ready before the agent's session starts, and the
// base refreshes that fetch origin's default branch into a new project's
// folder and into every available project's folder at start-up.
//
// Every call blocks its thread for git, copies and the life cycle's work:
// callers run them on threads of their own (the eager job on the life
// cycle's, the refreshes on the unnamed threads started here or by the
// plug-in's start-up).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/clones/bootstrap/clone_create/create.hpp"
#include "agents-plugin/clones/seeding/deferred_folders/deferred.hpp"
#include "agents-plugin/clones/bootstrap/clone_bootstrap/fetch.hpp"
#include "agents-plugin/clones/seeding/clone_life_cycle/life_cycle.hpp"

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// The inputs of one eager clone.
struct EagerCloneJob {
  std::string agent_id;
  std::string project_id;
  std::filesystem::path project_folder;
  std::filesystem::path clone_path;
  std::vector<std::filesystem::path> sibling_clone_paths;  // the clone paths of the project's other agents
  bool managed_base = false;  // the application made the project folder a git repository
  bool claimed_spare = false;  // the agent took the project's spare as its clone
  std::optional<std::filesystem::path> clone_parent;  // the project's clone folder, when known
};

// The budgets and pauses an eager clone runs with.
struct EagerJobOptions {
  CreateOptions create;
  RestorePauses restore;
};

// The eager clone of an added agent. Under the agent's clone guard: the agent
// is taken out of the pending eager clones ("INFO eager_clone_aborted agent=
// reason=removed-before-publish" when it is no longer there, and nothing is
// created); a claimed spare with a pending reset is refreshed
// (spare_config_refresh); the managed base is seeded when needed; a missing
// clone is built under a cold-build mark; the clone is created and its origin
// kept in step with the project's ("INFO eager_clone_provisioned agent=
// claimed= dur_ms="), or the failure's whole chain is logged ("WARN eager
// clone provision failed: ...") and no clone is left. Then, with the guard
// released: the deferred folders restored into the clone when the agent's
// restore can be claimed, and the project's spare built when one is needed,
// also after an abort or a failure.
void eager_clone_job(LifeCycle& life_cycle, const EagerCloneJob& job, const EagerJobOptions& options = {});

// Starts an unnamed thread that fetches origin's default branch into the
// folder of a project just added (base_fetch); no when no thread could be
// started.
bool spawn_base_refresh(std::filesystem::path project_folder, GitTiming timing = {});

// The body of the start-up's base refresh thread, which the plug-in's
// start-up starts with the folders of the available projects in workspace
// order (collected under the workspace mutex; no thread for none): base_fetch
// of each folder in turn, without any lock.
void spawn_startup_base_refresh(const std::vector<std::string>& project_paths, const GitTiming& timing = {});

}  // namespace agents::clone
