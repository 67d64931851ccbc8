// The bodies of task creation and update: the title check, the attachment
// roots, and under the workspace's write lock the path check of every
// attachment new to the task, the change and the save. An update deletes the
// files of the attachments it took off the task once the lock is released.
//
// Both block (the store's lock and save, the file system): call them from the
// invoking thread of a sync command or a blocking job. Every refusal leaves
// the workspace as it was, in memory and on disk; so does a failed save.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/state/app_state/attachment_holds.hpp"
#include "agents-plugin/workspace_store/app_store/state.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace attachments {

// What the page gives for a task: a project (none: the workspace's own list),
// the title as typed, the details and the attachments (paths as given).
struct TaskFields {
  std::optional<std::string> project_id;
  std::string title;
  std::string details;
  std::vector<workspace::Attachment> attachments;
};

// A new task first in its list: a fresh 8-hex id unique in that list,
// createdAt now, status todo, no order and no agent. Errors: "task title
// cannot be empty", "task title is too long", "attachment I/O failed", the
// store's lock text, "attachmentPathInvalid", "project not found", the
// store's save text. After the save, the task's paths leave `holds` (its
// file republished when one was held); a failed save keeps them held.
std::expected<workspace::Task, std::string> task_add_impl(const store::AppHandle& app, store::AppState& state,
                                                          HoldsRegistry& holds, TaskFields fields);

// The task `task_id` of the chosen list with the new title, details and
// attachments; paths it already had are not checked again. The errors of
// task_add_impl (the project is looked up before any path is checked), and
// "task not found" after the paths passed.
std::expected<workspace::Task, std::string> task_update_impl(const store::AppHandle& app, store::AppState& state,
                                                             HoldsRegistry& holds, std::string_view task_id,
                                                             TaskFields fields);

}  // namespace attachments
