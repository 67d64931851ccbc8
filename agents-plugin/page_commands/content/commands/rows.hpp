// The handlers of the project, agent-record, task and defaults commands,
// one row list per topic, listed by the command layer's `module_rows()`.
#pragma once

#include <span>

#include "agents-plugin/page_commands/frame/gui_frame/command_row.hpp"

namespace commands {

std::span<const gui::CommandRow> workspace_rows();       // workspace_load (workspace_load.cpp)
std::span<const gui::CommandRow> project_rows();         // path_is_git_repo, git_init, project_add, project_reorder (projects.cpp)
std::span<const gui::CommandRow> agent_record_rows();    // agent_add_remote, agent_set_important, workspace_compat (agent_records.cpp)
std::span<const gui::CommandRow> promote_ignore_rows();  // project_add/remove_promote_ignore (promote_ignore.cpp)
std::span<const gui::CommandRow> task_rows();            // task_add, task_update, task_remove, ... (tasks.cpp)
std::span<const gui::CommandRow> defaults_rows();        // agent_defaults_get, agent_defaults_set (defaults.cpp)
std::span<const gui::CommandRow> effort_defaults_rows();  // effort_defaults_get (effort_defaults.cpp)
std::span<const gui::CommandRow> cli_sync_rows();        // claude_cli_status, claude_cli_sync, local_claude_setup_status (cli_sync.cpp)
std::span<const gui::CommandRow> cli_converge_rows();    // harness_cli_sync (cli_converge.cpp)
std::span<const gui::CommandRow> project_folder_rows();  // project_heal, project_relocate, project_rename (project_folders.cpp)
std::span<const gui::CommandRow> agent_close_rows();     // agent/project_close_assessment, agent_remove, agent_resolve_baseline (agent_close.cpp)
std::span<const gui::CommandRow> sync_rows();            // project_sync_to_origin (sync.cpp)
std::span<const gui::CommandRow> project_lifecycle_rows();  // project_merge_into, project_remove (project_lifecycle.cpp)
std::span<const gui::CommandRow> agent_name_rows();  // agent_rename, agent_(stop_)folder_holders (agent_names.cpp)
std::span<const gui::CommandRow> orphan_rows();          // orphan_clones_list, orphan_close_assessment, orphan_clone_remove, agent_reclaim_caches (orphans.cpp)
std::span<const gui::CommandRow> disk_usage_rows();      // disk_usage_list (disk_usage.cpp)

}  // namespace commands
