/*
 * Reads and changes the shared workspace and host sets, and offers two helpers that need no shared
 * state, one to group seed entries and one to snapshot the processes of tmux sessions. The
 * functions do not build on one another. Those that touch shared data take the lock themselves and
 * return values, not references, so callers hold nothing that points into locked data. assign_task
 * alone writes to the store, and it undoes its change in memory when the save is refused.
 */
#include "agents-plugin/agents/hosts/host_links/registries.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/app_state/host_link_tables.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/pane_processes.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "kit/path_within.hpp"

namespace host_links {

namespace {

namespace fs = std::filesystem;

// With no covered prefixes this is false for every path, so all entries pass the filter.
bool hl_covered(std::string_view rel, const std::vector<std::string>& covered) {
  return std::any_of(covered.begin(), covered.end(), [rel](const std::string& prefix) {
    return kit::lies_within(rel, prefix);
  });
}

}  // namespace

std::vector<fs::path> live_local_clone_paths(agents_plugin::AppState& state) {
  std::vector<fs::path> out;
  auto ws = state.store().workspace.lock();
  for (const workspace::Project& p : ws->projects) {
    for (const workspace::Agent& a : p.agents) {
      // Agents with a host are left out because their clone path names a folder on that host, not
      // on this computer.
      if (a.clone_path && !a.host_id) out.emplace_back(*a.clone_path);
    }
  }
  return out;
}

bool host_spare_refresh_claim(HostSet& in_flight, std::string_view host_id) {
  std::lock_guard lock(in_flight.mutex);
  // Test and insert are one step under the lock, so of two callers racing for a host just one gets
  // true. The claim outlasts this call; releasing it is left to the code that did the refresh.
  return in_flight.ids.emplace(host_id).second;
}

std::expected<workspace::Task, std::string> assign_task(agents_plugin::AppState& state, std::string_view project_id,
                                                        std::string_view task_id, std::string_view agent_id) {
  // The guard lives until the function returns. That keeps `project` and `task` valid through the
  // save, and the returned copy is made before the lock is released.
  auto guard = store::lock_for_write(state.store(), state);
  if (!guard) return std::unexpected(guard.error().text());
  workspace::Project* project = workspace::find_project(std::span((*guard)->projects), project_id);
  if (project == nullptr) return std::unexpected(std::string("project not found"));
  auto task = std::find_if(project->tasks.begin(), project->tasks.end(),
                           [task_id](const workspace::Task& t) { return t.id == task_id; });
  if (task == project->tasks.end()) return std::unexpected(std::string("task not found"));
  const workspace::TaskStatus status = task->status;
  // The old agent id is moved out, not copied, since the next line overwrites it. Together with
  // `status` it is what a refused save puts back.
  std::optional<std::string> agent = std::move(task->agent_id);
  task->agent_id = std::string(agent_id);
  task->status = workspace::TaskStatus::inprogress;
  if (auto saved = store::save(*guard); !saved) {
    // The refused change must not reach the file with a later save.
    task->status = status;
    task->agent_id = std::move(agent);
    return std::unexpected(saved.error().text());
  }
  return *task;
}

std::vector<SeedGroup> filter_out_covered_paths(const std::vector<SeedEntry>& entries,
                                                const std::vector<std::string>& covered) {
  std::vector<SeedGroup> groups;
  for (const SeedEntry& e : entries) {
    if (hl_covered(e.rel, covered)) continue;
    // The linear search keeps groups in order of first appearance. Entries "a" from /x, "b" from
    // /y and "c" from /x give /x with "a" and "c", then /y with "b".
    auto it = std::find_if(groups.begin(), groups.end(), [&e](const SeedGroup& g) {
      return kit::same_path_as_written(g.source.native(), e.source.native());
    });
    if (it == groups.end()) {
      // The group keeps the first entry's spelling of the source folder; later entries that
      // compare equal add only their relative path.
      groups.push_back(SeedGroup{e.source, {e.rel}});
    } else {
      it->rels.push_back(e.rel);
    }
  }
  return groups;
}

proctree::Snapshot session_process_snapshot(std::string_view name, bool with_second, std::string_view second) {
  const transport::Transport here = transport::Transport::local();
  std::vector<std::uint32_t> pids = tmux::session_pane_pids(here, name);
  // `second` is ignored unless the flag is set, so an empty name need not carry a meaning of its
  // own.
  if (with_second) {
    const std::vector<std::uint32_t> more = tmux::session_pane_pids(here, second);
    pids.insert(pids.end(), more.begin(), more.end());
  }
  // Without a pane there is no root process to start from, so an empty snapshot is returned and no
  // process listing is read.
  if (pids.empty()) return {};
  return proctree::Snapshot::read(pids);
}

}  // namespace host_links
