// The task commands of the page: add and update hand their arguments to the
// attachment subsystem's task bodies; remove, reorder and assign-to-project
// are whole bodies over the user's workspace here; the inline `task_start`'s
// service hands its work to host_links::assign_task.
//
// Each runs on the invoking thread (a plain thread: the store's blocking
// calls run on it directly) and holds the workspace's write guard from its
// lookup through its save. Every refusal comes before the save; a failed save
// puts the in-memory workspace back as it was, so a later save of another
// change cannot carry the refused one to the file. A removed task's files are
// deleted only after its removal was saved and the guard released.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/host_links/registries.hpp"
#include "agents-plugin/history_and_disk/attachments/roots.hpp"
#include "agents-plugin/history_and_disk/attachments/task_bodies.hpp"
#include "agents-plugin/page_commands/content/commands/rows.hpp"
#include "agents-plugin/page_commands/content/commands/task_services.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"

namespace commands {

namespace {

using gui::Answer;

// The task as the workspace file writes it.
Answer tk_task_answer(const workspace::Task& task) {
  std::string out;
  out.reserve(128);
  task.to_json(out);
  return Answer::json(std::move(out));
}

Answer tk_body_answer(std::expected<workspace::Task, std::string> task) {
  if (!task) return Answer::error(std::move(task.error()));
  return tk_task_answer(*task);
}

// ---- task_add, task_update ------------------------------------------------------

// The arguments of task_add, and of task_update with its taskId; checked in
// the tables' order.
struct TkFields {
  std::optional<std::string> project_id;
  std::string task_id;
  std::string title;
  std::string details;
  std::vector<workspace::Attachment> attachments;

  attachments::TaskFields fields() && {
    return {std::move(project_id), std::move(title), std::move(details), std::move(attachments)};
  }
};
constexpr auto kTkAdd =
    gui::arg_table(gui::arg("projectId", &TkFields::project_id), gui::arg("title", &TkFields::title),
                   gui::arg("details", &TkFields::details), gui::arg("attachments", &TkFields::attachments));
constexpr auto kTkUpdate =
    gui::arg_table(gui::arg("projectId", &TkFields::project_id), gui::arg("taskId", &TkFields::task_id),
                   gui::arg("title", &TkFields::title), gui::arg("details", &TkFields::details),
                   gui::arg("attachments", &TkFields::attachments));

void tk_task_add(api::App& app, api::Invocation& invocation) {
  auto state = gui::command_state(app, invocation);
  if (!state) return;
  auto a = gui::command_args("task_add", invocation, kTkAdd);
  if (!a) return;
  tk_body_answer(attachments::task_add_impl(*state, state->store(), state->attachment_holds, std::move(*a).fields()))
      .deliver(invocation.resolver);
}

void tk_task_update(api::App& app, api::Invocation& invocation) {
  auto state = gui::command_state(app, invocation);
  if (!state) return;
  auto a = gui::command_args("task_update", invocation, kTkUpdate);
  if (!a) return;
  const std::string task_id = a->task_id;
  tk_body_answer(attachments::task_update_impl(*state, state->store(), state->attachment_holds, task_id,
                                               std::move(*a).fields()))
      .deliver(invocation.resolver);
}

// ---- task_remove ----------------------------------------------------------------

struct TkRemove {
  std::optional<std::string> project_id;
  std::string task_id;
};
constexpr auto kTkRemove =
    gui::arg_table(gui::arg("projectId", &TkRemove::project_id), gui::arg("taskId", &TkRemove::task_id));

void tk_task_remove(api::App& app, api::Invocation& invocation) {
  auto state = gui::command_state(app, invocation);
  if (!state) return;
  auto a = gui::command_args("task_remove", invocation, kTkRemove);
  if (!a) return;
  const std::optional<std::string>& project_id = a->project_id;
  const std::string& task_id = a->task_id;

  std::vector<std::string> paths;
  {
    auto guard = store::lock_for_write(state->store(), *state);
    if (!guard) return invocation.resolver.error(guard.error().text());
    workspace::Workspace& ws = guard->workspace();
    std::vector<workspace::Task>* list = &ws.tasks;
    if (project_id) {
      workspace::Project* project = workspace::find_project(std::span(ws.projects), *project_id);
      if (!project) return invocation.resolver.error("project not found");
      list = &project->tasks;
    }
    std::optional<std::pair<std::size_t, workspace::Task>> removed;
    for (std::size_t i = 0; i < list->size(); ++i) {
      if ((*list)[i].id != task_id) continue;
      removed.emplace(i, std::move((*list)[i]));
      list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
    // Saved even when no task had the id.
    if (auto saved = store::save(*guard); !saved) {
      if (removed) list->insert(list->begin() + static_cast<std::ptrdiff_t>(removed->first), std::move(removed->second));
      return invocation.resolver.error(saved.error().text());
    }
    if (removed) {
      for (const auto& a : removed->second.attachments) paths.push_back(a.path);
    }
  }
  attachments::delete_task_attachments(state->dirs(), paths);
  Answer::null().deliver(invocation.resolver);
}

// ---- task_reorder -----------------------------------------------------------------

// The first task with `id`: the projects' lists in order, then the workspace's own.
workspace::Task* tk_find_task_anywhere(workspace::Workspace& ws, std::string_view id) {
  for (auto& p : ws.projects) {
    for (auto& t : p.tasks) {
      if (t.id == id) return &t;
    }
  }
  for (auto& t : ws.tasks) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

struct TkReorder {
  std::vector<std::string> ordered_ids;
};
constexpr auto kTkReorder = gui::arg_table(gui::arg("orderedIds", &TkReorder::ordered_ids));

void tk_task_reorder(api::App& app, api::Invocation& invocation) {
  auto state = gui::command_state(app, invocation);
  if (!state) return;
  auto a = gui::command_args("task_reorder", invocation, kTkReorder);
  if (!a) return;
  const std::vector<std::string>& ordered_ids = a->ordered_ids;

  auto guard = store::lock_for_write(state->store(), *state);
  if (!guard) return invocation.resolver.error(guard.error().text());
  workspace::Workspace& ws = guard->workspace();
  // The orders as they were, latest first, to put back after a failed save.
  std::vector<std::pair<workspace::Task*, std::optional<std::int64_t>>> before;
  const auto n = static_cast<std::int64_t>(ordered_ids.size());
  for (std::int64_t i = 0; i < n; ++i) {
    workspace::Task* task = tk_find_task_anywhere(ws, ordered_ids[static_cast<std::size_t>(i)]);
    if (task == nullptr) continue;
    before.emplace_back(task, task->order);
    task->order = n - i;
  }
  if (auto saved = store::save(*guard); !saved) {
    for (auto it = before.rbegin(); it != before.rend(); ++it) it->first->order = it->second;
    return invocation.resolver.error(saved.error().text());
  }
  Answer::null().deliver(invocation.resolver);
}

// ---- task_assign_project ------------------------------------------------------------

struct TkAssign {
  std::string task_id;
  std::string project_id;
};
constexpr auto kTkAssign =
    gui::arg_table(gui::arg("taskId", &TkAssign::task_id), gui::arg("projectId", &TkAssign::project_id));

void tk_task_assign_project(api::App& app, api::Invocation& invocation) {
  auto state = gui::command_state(app, invocation);
  if (!state) return;
  auto a = gui::command_args("task_assign_project", invocation, kTkAssign);
  if (!a) return;
  const std::string& task_id = a->task_id;
  const std::string& project_id = a->project_id;

  auto guard = store::lock_for_write(state->store(), *state);
  if (!guard) return invocation.resolver.error(guard.error().text());
  workspace::Workspace& ws = guard->workspace();
  workspace::Project* project = workspace::find_project(std::span(ws.projects), project_id);
  if (!project) return invocation.resolver.error("project not found");
  // Only the workspace's own list: a task of a project is not moved here.
  std::size_t index = 0;
  while (index < ws.tasks.size() && ws.tasks[index].id != task_id) ++index;
  if (index == ws.tasks.size()) return invocation.resolver.error("task not found");

  workspace::Task task = std::move(ws.tasks[index]);
  ws.tasks.erase(ws.tasks.begin() + static_cast<std::ptrdiff_t>(index));
  const std::optional<std::string> previous_project = task.project_id;
  task.project_id = project_id;
  project->tasks.insert(project->tasks.begin(), task);
  if (auto saved = store::save(*guard); !saved) {
    workspace::Task back = std::move(project->tasks.front());
    project->tasks.erase(project->tasks.begin());
    back.project_id = previous_project;
    ws.tasks.insert(ws.tasks.begin() + static_cast<std::ptrdiff_t>(index), std::move(back));
    return invocation.resolver.error(saved.error().text());
  }
  tk_task_answer(task).deliver(invocation.resolver);
}

// ---- task_start (the inline command's service) ---------------------------------------

class TkTaskServices final : public gui::TaskServices {
 public:
  gui::Service<workspace::Task> task_start(api::App&, agents_plugin::AppState& state, std::string_view project_id,
                                           std::string_view task_id, std::string_view agent_id) override {
    return host_links::assign_task(state, project_id, task_id, agent_id);
  }
};

constexpr gui::CommandRow kTaskRows[] = {
    {"task_add", gui::ArmKind::sync, &tk_task_add},
    {"task_update", gui::ArmKind::sync, &tk_task_update},
    {"task_remove", gui::ArmKind::sync, &tk_task_remove},
    {"task_reorder", gui::ArmKind::sync, &tk_task_reorder},
    {"task_assign_project", gui::ArmKind::sync, &tk_task_assign_project},
};

}  // namespace

std::span<const gui::CommandRow> task_rows() { return kTaskRows; }

std::shared_ptr<gui::TaskServices> task_services() { return std::make_shared<TkTaskServices>(); }

}  // namespace commands
