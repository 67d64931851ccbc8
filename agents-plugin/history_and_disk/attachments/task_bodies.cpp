/*
 * Carries a task from the page's fields into the saved workspace. Title and roots are settled
 * before the store's write lock is taken; under it come the path check, the change in memory, the
 * save and then the release of the image holds. The order matters: a hold may go only once the
 * saved file names the image, and a failed save is undone in memory before the lock is released.
 * An update also collects the paths it took off and deletes those files after the lock.
 */
#include "agents-plugin/history_and_disk/attachments/task_bodies.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/history_and_disk/attachments/holds.hpp"
#include "agents-plugin/history_and_disk/attachments/roots.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "agents-plugin/workspace_store/workspace/ops.hpp"

namespace attachments {

namespace {

constexpr std::string_view kIoFailed = "attachment I/O failed";
constexpr std::string_view kPathInvalid = "attachmentPathInvalid";

// The refusal of the first path the check refuses, logged; none when all pass
// (a missing file passes: it may not be there yet, or any more).
std::optional<std::string> tb_refused_path(const AttachmentRoots& roots, const std::vector<std::string>& paths) {
  // Stops at the first refusal, so one line is logged however many paths are bad. The log gets the
  // reason but not the path; the caller gets only the fixed text.
  for (const std::string& path : paths) {
    const PathVerdict verdict = check_attachment_path(roots, path);
    if (const auto* refused = std::get_if<Refused>(&verdict)) {
      applog::warn("attachments.path_refused", fmt::format("reason={}", refused->reason));
      return std::string(kPathInvalid);
    }
  }
  return std::nullopt;
}

// Whole seconds since 1970; a clock set before that gives 0 instead of a negative time.
std::int64_t tb_now_seconds() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return now.count() > 0 ? now.count() : 0;
}

// The task's images are referenced by the saved workspace now: this
// installation no longer needs to hold them against the sweeps. Called under
// the store's write lock, which comes before the held set's.
void tb_release_task_holds(const AttachmentRoots& roots, HoldsRegistry& holds, const workspace::Task& task) {
  std::vector<std::string> paths;
  paths.reserve(task.attachments.size());
  for (const auto& a : task.attachments) paths.push_back(a.path);
  // A task without images skips the call and so leaves the holds file alone.
  if (!paths.empty()) release_holds(holds, holds_file_of(roots), paths);
}

// An 8-hex id that no task of `tasks` has.
std::string tb_fresh_task_id(const std::vector<workspace::Task>& tasks) {
  // Draws again until the id is free in this list only. Another project's list may have the same
  // id, so an id identifies a task only together with its project, which is how task_update_impl
  // looks it up.
  for (;;) {
    std::string id = uuid_v4();
    const bool taken = std::any_of(tasks.begin(), tasks.end(), [&](const workspace::Task& t) { return t.id == id; });
    if (!taken) return id;
  }
}

}  // namespace

std::expected<workspace::Task, std::string> task_add_impl(const store::AppHandle& app, store::AppState& state,
                                                          HoldsRegistry& holds, TaskFields fields) {
  auto title = workspace::validate_task_title(fields.title);
  if (!title) return std::unexpected(std::move(title.error()));
  auto roots = attachment_roots(app.dirs());
  if (!roots) {
    applog::warn("task_add", "cannot resolve attachment roots: " + roots.error().describe());
    return std::unexpected(std::string(kIoFailed));
  }
  // Held until the function returns, so the path check, the insertion, the save or its undoing and
  // the release of the holds form one step for other writers.
  auto guard = store::lock_for_write(state, app);
  if (!guard) return std::unexpected(guard.error().text());
  std::vector<std::string> paths;
  for (const auto& a : fields.attachments) paths.push_back(a.path);
  // Every path of a new task is checked, and before the project is looked up: with a bad path and
  // an unknown project the answer is "attachmentPathInvalid". task_update_impl answers "project
  // not found" there.
  if (auto refused = tb_refused_path(*roots, paths)) return std::unexpected(std::move(*refused));

  workspace::Workspace& ws = guard->workspace();
  // Points into the guarded workspace, so it may be used only while `guard` lives.
  std::vector<workspace::Task>* list = &ws.tasks;
  if (fields.project_id) {
    workspace::Project* project = workspace::find_project(std::span(ws.projects), *fields.project_id);
    if (!project) return std::unexpected(std::string("project not found"));
    list = &project->tasks;
  }
  workspace::Task task;
  task.id = tb_fresh_task_id(*list);
  // The title stored is the one the validation returned, not the text as typed.
  task.title = std::move(*title);
  task.details = std::move(fields.details);
  task.project_id = std::move(fields.project_id);
  task.created_at = tb_now_seconds();
  task.status = workspace::TaskStatus::todo;
  task.attachments = std::move(fields.attachments);
  // Inserts a copy; `task` itself is still needed for the release and the return value.
  list->insert(list->begin(), task);
  if (auto saved = store::save(*guard); !saved) {
    // The refused task must not reach the file with a later save.
    list->erase(list->begin());
    return std::unexpected(saved.error().text());
  }
  // Only after the save: released earlier, the images of a failed save would be neither held nor
  // referenced, and a sweep could take them once they are old enough.
  tb_release_task_holds(*roots, holds, task);
  return task;
}

std::expected<workspace::Task, std::string> task_update_impl(const store::AppHandle& app, store::AppState& state,
                                                             HoldsRegistry& holds, std::string_view task_id,
                                                             TaskFields fields) {
  auto title = workspace::validate_task_title(fields.title);
  if (!title) return std::unexpected(std::move(title.error()));
  auto roots = attachment_roots(app.dirs());
  if (!roots) {
    applog::warn("task_update", "cannot resolve attachment roots: " + roots.error().describe());
    return std::unexpected(std::string(kIoFailed));
  }
  // Both outlive the block below, which ends the lock before any file is deleted.
  std::vector<std::string> dropped;
  workspace::Task updated;
  {
    auto guard = store::lock_for_write(state, app);
    if (!guard) return std::unexpected(guard.error().text());
    workspace::Workspace& ws = guard->workspace();
    std::vector<workspace::Task>* list = &ws.tasks;
    if (fields.project_id) {
      workspace::Project* project = workspace::find_project(std::span(ws.projects), *fields.project_id);
      if (!project) return std::unexpected(std::string("project not found"));
      list = &project->tasks;
    }
    // Looked up before the path check because that needs the task's present paths. A missing task
    // is not refused yet: `had` stays empty, every path is checked, and a bad one is reported
    // before "task not found".
    auto current = std::find_if(list->begin(), list->end(), [&](const workspace::Task& t) { return t.id == task_id; });
    std::set<std::string, std::less<>> had;
    if (current != list->end()) {
      for (const auto& a : current->attachments) had.insert(a.path);
    }
    std::vector<std::string> new_paths;
    for (const auto& a : fields.attachments) {
      // If the task has a.png and the update brings a.png and b.png, only b.png is checked. A path
      // that would no longer pass thus does not block a change of the title.
      if (!had.contains(a.path)) new_paths.push_back(a.path);
    }
    if (auto refused = tb_refused_path(*roots, new_paths)) return std::unexpected(std::move(*refused));
    if (current == list->end()) return std::unexpected(std::string("task not found"));

    const std::size_t index = static_cast<std::size_t>(current - list->begin());
    // A full copy, taken before update_task changes the entry, lets a failed save put everything
    // back in one assignment. The position is kept as an index, which does not depend on an
    // iterator staying valid.
    workspace::Task before = *current;
    auto update = workspace::update_task(*list, task_id, std::move(*title), std::move(fields.details),
                                         std::move(fields.attachments));
    if (!update) return std::unexpected(std::string("task not found"));
    if (auto saved = store::save(*guard); !saved) {
      (*list)[index] = std::move(before);
      return std::unexpected(saved.error().text());
    }
    updated = std::move(update->task);
    // Filled only after the save succeeded, so every earlier return leaves the files in place.
    dropped = std::move(update->dropped_paths);
    tb_release_task_holds(*roots, holds, updated);
  }
  // The files of the attachments taken off, once the lock is released.
  if (!dropped.empty()) delete_within_roots(*roots, dropped);
  return updated;
}

}  // namespace attachments
