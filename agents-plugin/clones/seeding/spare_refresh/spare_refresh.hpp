// A claimed spare clone brought up to date before an agent works in it, or
// thrown away when it cannot be trusted; the walk that finds a project's
// build-output folders (copied into a new spare); and the threads that refresh
// the spares kept on remote hosts.
//
// spare_config_refresh and build_output_dirs run on the caller's thread and
// block it for git, copies and removals; the caller holds the agent's clone
// guard around the refresh, so no other work on the clone runs meanwhile.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/clones/bootstrap/clone_bootstrap/bootstrap.hpp"
#include "agents-plugin/clones/bootstrap/clone_create/create.hpp"
#include "agents-plugin/clones/seeding/clone_life_cycle/life_cycle.hpp"

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// The heavy folder names other than "node_modules": what a build leaves behind.
bool is_build_output_dir_name(std::string_view name);

// Refreshes the claimed clone `clone` of `project` for `mode`, every outcome
// logged. Interrupted warm-ups are discarded first. The clone is removed
// ("INFO spare_discarded dst= reason=origin_conflict|unborn_spare|
// git_not_contained") when its origin differs from the project's, when it has
// no commit and the project has one, or when its bootstrap finds its git data
// outside it while git still sees a git directory there. Otherwise it is
// reset onto origin's branch, its origin kept in step with the project's, and
// when both have .git the ignored files the project no longer has are removed
// with the folders they leave empty, the project's ignored files are seeded
// again, and "INFO spare_config_refreshed clone= removed= dur_ms=" is logged.
// No when a discard could not remove the clone ("WARN spare_discard_failed
// dst= reason= err="): what is left at the path is no clone to work in.
[[nodiscard]] bool spare_config_refresh(const std::filesystem::path& project, const std::filesystem::path& clone, CloneMode mode,
                          const CreateOptions& options = {});

// Appends to `found` the paths relative to `root` of the build-output folders
// below `dir` (the root itself at the top), depth first in directory order:
// links are not followed, ".git" and "node_modules" are not entered, a
// build-output folder is recorded and not entered, an unreadable folder gives
// nothing.
void build_output_dirs(const std::filesystem::path& root, const std::filesystem::path& dir,
                       std::vector<std::filesystem::path>& found);

// Starts an unnamed thread that runs the remote spare pass of each project in
// turn on the host, then lets the life cycle go; no when no thread could be
// started.
bool spawn_host_spare_refresh(std::shared_ptr<LifeCycle> life_cycle, std::string host_id,
                              std::vector<std::string> project_ids);

// Starts an unnamed thread that runs one remote spare pass of the project on
// the host (after an agent there was closed), then lets the life cycle go; no
// when no thread could be started.
bool spawn_spare_refresh_after_close(std::shared_ptr<LifeCycle> life_cycle, std::string host_id,
                                     std::string project_id);

}  // namespace agents::clone
