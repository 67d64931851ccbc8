// The page's project commands: whether a folder is a git repository, `git
// init` in a folder, adding a folder as a project with its first agent (or
// re-attaching the moved project whose folder it is) and the order of the
// projects. The dispatcher's rows are in rows.hpp; these are their bodies,
// after the arguments were read.
//
// Every body blocks its thread (stats, git, the store's write lock and save):
// call them from the blocking pool or a plain thread, never a runtime thread.
// `git_init` and `project_add` run theirs on the blocking pool, so the shell's
// call thread, which serves every sync command of the page, never waits for
// git. `project_add` runs git and captures the folder's identity before it
// takes the store's write lock, and claims the spare and starts the clone,
// timeline and refresh after it released it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"
#include "agents-plugin/workspace_store/project_identity/identity.hpp"
#include "app/api/app.hpp"

namespace agents_plugin {
class AppState;
}

namespace commands {

// Each takes the folder's path as the page typed it: "~" or a leading "~/"
// is the home folder; any other path that is not absolute is refused
// ("project path must be absolute") before the path check.

// true or false, or the path check's text.
gui::Answer path_is_git_repo_body(std::string_view path);
// null, the path check's text or "git init failed".
gui::Answer git_init_body(std::string_view path);
// The project record as stored (a new one, or the moved project re-attached),
// or the path check's text or the store's. `state` must be owned by a shared
// pointer (the eager clone keeps it alive). A walk for the folder's root
// commits that outlives `root_commit_budget` is ended and the identity kept
// without them.
gui::Answer project_add_body(api::App& app, agents_plugin::AppState& state, std::string_view path,
                             std::chrono::milliseconds root_commit_budget = project_identity::kAddRootCommitBudget);
// null, or the store's text.
gui::Answer project_reorder_body(agents_plugin::AppState& state, const std::vector<std::string>& ordered_ids);

}  // namespace commands
