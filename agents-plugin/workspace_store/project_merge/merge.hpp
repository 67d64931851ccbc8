// Merging one project (the source) into another (the target): the moved
// agents' tmux sessions are renamed first (their names hold the project id),
// then the records change in one save under the store's write guard; a
// failure after the renames renames the sessions back, last first, and
// leaves the records as they were. Agents keep their clones and hosts; the
// source's folders are not touched.
//
// Everything here blocks (tmux on this computer or over ssh, the store):
// run it on the blocking pool or a plain thread. No lifecycle lock is taken;
// tmux keeps renamed sessions running. The workspace mutex is held only for
// the checks and the plan, released before any session is renamed.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/workspace_store/app_store/state.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace project_merge {

// One session to rename: on this computer without `host`, else on that host.
struct RenameEntry {
  std::string old_name;
  std::string new_name;
  std::optional<transport::HostConn> host;
};

struct MergeResult {
  workspace::Project target;           // the target's record after the merge
  std::size_t sessions_renamed = 0;    // sessions that now carry the target's id
  std::size_t sessions_unreachable = 0;  // sessions left on a host that could not be reached
};

// The whole merge: refuses "a project cannot be merged into itself" before
// any lock, then (under the workspace mutex) "project not found", the
// cleanup's refusal of new threads for either project ("cleanupInProgress")
// and the plan's "projectMergeIdCollision:<agent id>"; renames the sessions
// and merges (`project_merge_rename`), logging "project.merged".
std::expected<workspace::Project, std::string> project_merge_into(store::AppState& state,
                                                                  const store::AppHandle& app,
                                                                  std::string_view source_id,
                                                                  std::string_view target_id);

// Renames each entry's session in order, then takes the records for writing,
// merges them and saves. Any failure from the write guard on renames the
// renamed sessions back (last first) and answers the first error; the held
// records stay as they were, the file unwritten.
std::expected<MergeResult, std::string> project_merge_rename(store::AppState& state, const store::AppHandle& app,
                                                             std::string_view source_id, std::string_view target_id,
                                                             const std::vector<RenameEntry>& entries);

// The record change on `ws` (the records taken for writing, or a copy of
// them): the admission and the plan again, the source removed, its agents
// (with their planned labels and port slots) and tasks appended to the
// target, the new glob patterns added, and each host that seeded the source
// either told to sweep its folders (`orphanedProjects`) or left with them
// when a moved clone lies inside. On an error `ws` may be half changed.
std::expected<void, std::string> merge_projects_locked(workspace::Workspace& ws, std::string_view source_id,
                                                       std::string_view target_id);

}  // namespace project_merge
