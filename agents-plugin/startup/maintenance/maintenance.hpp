// The clone area's maintenance: once per start the tree of
// ~/.vantory/projects is swept of stale staging and trash folders and of
// spares no project owns, kept spares lose build caches their project no
// longer has, and clone folders no agent uses are reported (never deleted);
// then the caches are evicted, the spares built and the seed plans
// refreshed. Every six hours after the start a reap and an eviction run.
//
// Everything blocks on the file system and on processes; it runs on threads
// of its own. The workspace mutex is taken only for short copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/startup/startup_available/available.hpp"

namespace agents_plugin {

class AppState;

// What the start-up maintenance is given, taken under the workspace mutex.
struct MaintenanceInputs {
  using Project = startup::AvailableProject;
  std::set<std::string> project_ids;                // every project
  std::map<std::string, std::string> project_paths;  // project id -> folder path
  std::set<std::string> clone_names_in_use;         // last component of every local agent's clone path
  std::vector<Project> available;                   // the available projects, in workspace order
};

}  // namespace agents_plugin

namespace maintenance {

// What the sweep keeps, from the start-up's snapshot of the workspace.
struct SweepInputs {
  std::set<std::string, std::less<>> spare_keys;                    // keys of legitimate ".spare-<key>" folders
  std::map<std::string, std::filesystem::path, std::less<>> spare_sources;  // spare key -> its project's folder
  std::set<std::string, std::less<>> live_clone_names;              // folder names of the agents' clones
};

SweepInputs sweep_inputs(const agents_plugin::MaintenanceInputs& in);

struct SweepOutcome {
  bool listed = false;  // the root could be listed
  std::uint64_t deleted = 0;
  std::vector<std::string> orphans;  // clone folders no agent uses, left in place
};

// Sweeps the project folders of `root`. `project_exists_now(key)` is asked
// before a spare is deleted: the spare of a project that exists now is kept
// ("spare_suppressed_live"). Nothing outside `root` is deleted and no link
// is followed. Logs "gc_sweep root= deleted= orphans= dur_ms=" when listed.
SweepOutcome sweep_clone_tree(const std::filesystem::path& root, const SweepInputs& inputs,
                              const std::function<bool(std::string_view key)>& project_exists_now);

// The passes other duties own: the idle reap and the clone-cache eviction.
struct Passes {
  std::function<void(agents_plugin::AppState&)> reap;
  std::function<void(agents_plugin::AppState&)> evict;
};

// The start-up maintenance's body: the sweep, then the orphan list of the
// state (replaced whole), "gc:sweep-complete", the eviction, each available
// project's spare and the seed plans.
void run_startup_maintenance(agents_plugin::AppState& state, const agents_plugin::MaintenanceInputs& inputs,
                             const std::filesystem::path& root, const Passes& passes);

}  // namespace maintenance
