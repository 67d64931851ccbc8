// Small look-ups and changes of the plug-in's state and the user's workspace
// that the agent life cycle, cloning, seeding and tasks share: the local
// agents' clone paths (the live set the orphan scans leave alone), the
// claim on a host's spare refresh, a task's assignment, the grouping of
// seed entries past covered prefixes and the processes of an agent's tmux
// sessions.
//
// Each takes one mutex for its look-up or change; assign_task holds the
// workspace's write lock across its save. session_process_snapshot blocks on
// tmux and ps.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/agents/creation/seed_plans/seed_plans.hpp"
#include "agents-plugin/clones/sides/baseline/baseline.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "engine/proctree/proctree.hpp"

namespace agents_plugin {
class AppState;
}

namespace host_links {

struct HostSet;

// The `clonePath` of every agent of every project that has one and no host;
// no liveness test.
std::vector<std::filesystem::path> live_local_clone_paths(agents_plugin::AppState& state);

// seed_plans::LiveClones over live_local_clone_paths.
class AppLiveClones final : public seed_plans::LiveClones {
 public:
  std::vector<std::filesystem::path> live_local_clone_paths(agents_plugin::AppState& state) override {
    return host_links::live_local_clone_paths(state);
  }
};

// True when the host was added to the in-flight set now.
bool host_spare_refresh_claim(HostSet& in_flight, std::string_view host_id);

// Marks the project's task in progress for the agent (replacing an earlier
// one) and saves: the task's copy. Errors: the write lock's text, "project
// not found", "task not found", the save's text; a refused save leaves the
// task in memory as it was. The page's `task_start` hands its work here.
std::expected<workspace::Task, std::string> assign_task(agents_plugin::AppState& state, std::string_view project_id,
                                                        std::string_view task_id, std::string_view agent_id);

// One entry of a seed: a relative path and its source folder.
struct SeedEntry {
  std::string rel;
  std::filesystem::path source;
};
// A source folder and its relative paths.
struct SeedGroup {
  std::filesystem::path source;
  std::vector<std::string> rels;
  friend bool operator==(const SeedGroup&, const SeedGroup&) = default;
};
// The entries whose path is no covered prefix nor below one ("src" covers
// "src" and "src/a", not "srcx/a"), grouped by source folder (compared by
// components) in order of first appearance, paths in entry order.
std::vector<SeedGroup> filter_out_covered_paths(const std::vector<SeedEntry>& entries,
                                                const std::vector<std::string>& covered);

// The processes below the pane processes of the local tmux session `name`
// (and of `second` when asked); empty when no pane was found.
proctree::Snapshot session_process_snapshot(std::string_view name, bool with_second, std::string_view second);

}  // namespace host_links
