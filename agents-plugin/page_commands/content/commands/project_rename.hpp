// project_rename's folder rename, for the command and for the process that
// tests it under SIGKILL: the project's folder renamed inside its parent and
// the record re-pointed at it, all under the store's write guard.
//
// Blocks (stats, the rename, the store's lock and save): call it from the
// blocking pool or a plain thread, never an Asio thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace commands {

// Renames project `project_id`'s folder to `name` (trimmed) beside its old
// place, never replacing an existing folder, and saves the record pointed at
// it with its identity carried over. A refused save renames the folder back.
// Gives the project as saved (unchanged when the name is its folder's
// already), or the text the page shows.
std::expected<workspace::Project, std::string> rename_project(store::AppState& state, const store::AppHandle& app,
                                                              std::string_view project_id, std::string_view name);

// Saves `copy`, the guard's record edited, and puts it in place of the held
// record; a refused save leaves the held record as the backend has it.
store::Result<> save_in_place(store::Guard& guard, workspace::Workspace&& copy);

}  // namespace commands
