// The project folder commands: project_heal finds a project's folder again
// beside its old place by the identity stored for it, project_relocate points
// a project at a folder the user picked, project_rename renames the folder
// itself. Each changes the project record alone (path, name, identity,
// available); agents and clones stay as they are.
//
// All the work of one command (stats, the sibling scan, git, the folder
// rename, the store's lock and save) runs in one job on the blocking pool;
// the runtime only reads the arguments and answers. A job that throws is
// answered "<command> task failed to join: <what>" by the frame. Each command
// edits a copy of the workspace and puts it in place only once the backend
// took it, so a refused save leaves memory as the file is.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/command_adapters/adapters.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/page_commands/content/commands/project_rename.hpp"
#include "agents-plugin/page_commands/content/commands/rows.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"
#include "agents-plugin/workspace_store/project_identity/identity.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "agents-plugin/workspace_store/workspace/ops.hpp"
#include "engine/enginelog/escape.hpp"
#include "runtime/blocking.hpp"

namespace commands {

namespace fs = std::filesystem;

namespace {

using gui::Answer;

constexpr std::string_view kHeal = "project_heal";
constexpr std::string_view kRelocate = "project_relocate";
constexpr std::string_view kRename = "project_rename";

std::string pf_id(std::string_view id) { return enginelog::value(id); }

Answer pf_project_answer(const workspace::Project& project) {
  return Answer::written(gui::project_record_to_json(project));
}

// A sibling path as the sibling listing names it: "/a/b/" is "/a/b".
fs::path pf_listing_key(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(std::move(text));
}

// What the heal needs of the project, copied out under the workspace mutex.
struct HealLook {
  std::optional<workspace::Project> present;  // the folder is there: the project as it stands
  std::optional<workspace::ProjectIdentity> identity;
  std::string path;
  std::vector<std::string> other_paths;
};

Answer pf_heal(agents_plugin::AppState& state, const std::string& project_id) {
  HealLook look;
  {
    auto ws = state.store().workspace.lock();
    // The flags are refreshed in memory only.
    workspace::mark_availability(*ws);
    const workspace::Project* project = workspace::find_project(std::span<const workspace::Project>(ws->projects),
                                                                project_id);
    if (auto found = command_adapters::project_required(project); !found)
      return Answer::error(std::move(found.error()));
    if (project->available) {
      look.present = *project;
    } else {
      look.identity = project->identity;
      look.path = project->path;
      for (const workspace::Project& p : ws->projects) {
        if (p.id != project_id) look.other_paths.push_back(p.path);
      }
    }
  }
  if (look.present) {
    applog::info("project.heal_noop", fmt::format("project_id={} reason=path-present", pf_id(project_id)));
    return pf_project_answer(*look.present);
  }
  if (!look.identity) {
    applog::info("project.heal_missed", fmt::format("project_id={} reason=no-identity", pf_id(project_id)));
    return Answer::null();
  }

  std::set<fs::path> skip;
  for (const std::string& p : look.other_paths) skip.insert(pf_listing_key(p));
  std::optional<project_identity::Moved> found;
  while ((found = project_identity::find_moved(look.path, *look.identity, skip))) {
    // Another project's folder written in another form ("a/./b") is still theirs.
    bool claimed = false;
    for (const std::string& p : look.other_paths) claimed = claimed || workspace::same_folder(p, found->path.string());
    if (!claimed) break;
    skip.insert(found->path);
  }
  if (!found) {
    applog::info("project.heal_missed", fmt::format("project_id={} reason=no-candidate", pf_id(project_id)));
    return Answer::null();
  }

  auto guard = store::lock_for_write(state.store(), state);
  if (!guard) return Answer::error(guard.error().text());
  workspace::Workspace copy = guard->workspace();
  workspace::Project* project = workspace::find_project(std::span(copy.projects), project_id);
  if (auto found = command_adapters::project_required(project); !found) return Answer::error(std::move(found.error()));
  workspace::repoint_project(*project, found->path.string(), std::move(found->identity));
  workspace::Project answer = *project;
  applog::info("project.healed", fmt::format("project_id={} evidence={} trigger=click", pf_id(project_id),
                                             found->root_not_compared ? "inode-only" : "inode+root-commit"));
  workspace::mark_availability(copy);
  if (auto saved = save_in_place(*guard, std::move(copy)); !saved) return Answer::error(saved.error().text());
  return pf_project_answer(answer);
}

Answer pf_relocate(agents_plugin::AppState& state, const std::string& project_id, const std::string& path) {
  if (auto refused = workspace::validate_path(path)) return Answer::error(std::move(*refused));
  std::optional<workspace::ProjectIdentity> identity = project_identity::capture_stat(path);
  if (identity) identity->root_commit = project_identity::root_commit(path);

  auto guard = store::lock_for_write(state.store(), state);
  if (!guard) return Answer::error(guard.error().text());
  workspace::Workspace copy = guard->workspace();
  for (const workspace::Project& p : copy.projects) {
    if (p.id == project_id || !workspace::same_folder(p.path, path)) continue;
    applog::warn("project.relocate_rejected", fmt::format("project_id={} reason=path-claimed owner_id={}",
                                                          pf_id(project_id), pf_id(p.id)));
    return Answer::error("projectPathClaimed:" + p.id);
  }
  workspace::Project* project = workspace::find_project(std::span(copy.projects), project_id);
  if (auto found = command_adapters::project_required(project); !found) return Answer::error(std::move(found.error()));
  if (project->identity && identity) {
    if (auto verdict = project_identity::match_identity(*project->identity, *identity); !verdict)
      applog::warn("project.relocate_unverified",
                   fmt::format("project_id={} reason={}", pf_id(project_id), verdict.error()));
  }
  workspace::repoint_project(*project, path, std::move(identity));
  workspace::Project answer = *project;
  applog::info("project.relocated",
               fmt::format("project_id={} agents={}", pf_id(project_id), answer.agents.size()));
  workspace::mark_availability(copy);
  if (auto saved = save_in_place(*guard, std::move(copy)); !saved) return Answer::error(saved.error().text());
  return pf_project_answer(answer);
}

// The command's projectId and its second text argument, if it has one.
struct PfArgs {
  std::string project_id;
  std::string second;
};

template <class Work>
boost::asio::awaitable<void> pf_run(api::App& app, api::Invocation& invocation, std::string_view command,
                                    std::string_view second_key, Work work) {
  auto texts = second_key.empty() ? gui::command_text_args(command, invocation, {"projectId"})
                                  : gui::command_text_args(command, invocation, {"projectId", second_key});
  if (!texts) co_return;
  PfArgs read{std::move(texts->front()), texts->size() > 1 ? std::move(texts->back()) : std::string()};
  auto job = [&app, command, read = std::move(read), work] {
    const auto state = gui::job_state(app, command);
    return work(*state, read);
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

boost::asio::awaitable<void> pf_project_heal(api::App& app, api::Invocation& invocation) {
  return pf_run(app, invocation, kHeal, {},
                [](agents_plugin::AppState& state, const PfArgs& a) { return pf_heal(state, a.project_id); });
}

boost::asio::awaitable<void> pf_project_relocate(api::App& app, api::Invocation& invocation) {
  return pf_run(app, invocation, kRelocate, "path", [](agents_plugin::AppState& state, const PfArgs& a) {
    return pf_relocate(state, a.project_id, a.second);
  });
}

boost::asio::awaitable<void> pf_project_rename(api::App& app, api::Invocation& invocation) {
  return pf_run(app, invocation, kRename, "name", [](agents_plugin::AppState& state, const PfArgs& a) {
    auto renamed = rename_project(state.store(), state, a.project_id, a.second);
    return renamed ? pf_project_answer(*renamed) : Answer::error(std::move(renamed.error()));
  });
}

const gui::CommandRow kProjectFolderRows[] = {
    {kHeal, gui::ArmKind::async, nullptr, &pf_project_heal},
    {kRelocate, gui::ArmKind::async, nullptr, &pf_project_relocate},
    {kRename, gui::ArmKind::async, nullptr, &pf_project_rename},
};

}  // namespace

std::span<const gui::CommandRow> project_folder_rows() { return kProjectFolderRows; }

}  // namespace commands
