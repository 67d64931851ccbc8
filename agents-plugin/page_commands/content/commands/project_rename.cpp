// project_rename's folder rename: the folder renamed inside its parent and
// the record re-pointed at it under the store's write guard, the folder
// renamed back when the save is refused.
#include "agents-plugin/page_commands/content/commands/project_rename.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/command_adapters/adapters.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/workspace_store/project_identity/identity.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "agents-plugin/workspace_store/workspace/ops.hpp"
#include "engine/enginelog/escape.hpp"

namespace commands {

namespace {

std::string pr_id(std::string_view id) { return enginelog::value(id); }

// Whether `path` names a directory, links followed.
bool pr_is_directory(const std::string& path) {
  struct stat st {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder path split at its last component, trailing separators and "."
// components skipped: "/a/b/" and "/a/b/." are the folder "/a/b" in "/a".
// None for a root; a bare name lies in the empty parent.
struct PrPlace {
  std::string parent;
  std::string folder;  // the path without what was skipped, as the system renames it
};
std::optional<PrPlace> pr_place(std::string_view path) {
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  if (path.empty() || path == "/" || path == ".") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return PrPlace{{}, std::string(path)};
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return PrPlace{std::string(parent.empty() ? "/" : parent), std::string(path)};
}

std::string pr_join(const std::string& parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  return parent.back() == '/' ? parent + std::string(name) : parent + "/" + std::string(name);
}

// The system's text of a failure, without what was being done.
std::string pr_os_text(kit::IoError error) {
  error.context.clear();
  return kit::describe(error);
}

}  // namespace

store::Result<> save_in_place(store::Guard& guard, workspace::Workspace&& copy) {
  if (auto saved = store::save_copy(guard, copy); !saved) return saved;
  guard.workspace() = std::move(copy);
  return {};
}


std::expected<workspace::Project, std::string> rename_project(store::AppState& state, const store::AppHandle& app,
                                                              std::string_view project_id, std::string_view name) {
  constexpr std::string_view kCant = "Can't rename the project: ";
  auto trimmed = project_identity::validate_folder_name(name);
  if (!trimmed) return std::unexpected(std::string(kCant) + trimmed.error() + ".");

  // Held to the end, across the rename on disk: no other writer sees the
  // folder renamed and the record not yet.
  auto guard = store::lock_for_write(state, app);
  if (!guard) return std::unexpected(guard.error().text());
  workspace::Workspace copy = guard->workspace();
  workspace::Project* project = workspace::find_project(std::span(copy.projects), project_id);
  if (auto found = command_adapters::project_required(project); !found)
    return std::unexpected(std::move(found.error()));
  if (!pr_is_directory(project->path))
    return std::unexpected(std::string(kCant) + "its folder is missing. Locate the folder first.");
  const std::optional<PrPlace> place = pr_place(project->path);
  if (!place) return std::unexpected(std::string(kCant) + "its folder has no parent.");
  const std::string& old_path = place->folder;
  const std::string new_path = pr_join(place->parent, *trimmed);
  if (workspace::same_folder(new_path, old_path)) return *project;
  if (workspace::other_project_uses_folder(copy.projects, project_id, new_path))
    return std::unexpected(
        fmt::format("{}another project already uses a folder named \"{}\".", kCant, *trimmed));

  // Set when the new name reaches this very folder (a change of letter case
  // on a case-insensitive volume): then the plain rename.
  const bool same = project_identity::same_folder(old_path, new_path);
  if (auto renamed = project_identity::rename_folder(old_path, new_path, same); !renamed) {
    const kit::IoError& error = renamed.error();
    applog::warn("project.rename_failed",
                 fmt::format("project_id={} kind={}", pr_id(project_id), kit::kind_name(error.kind)));
    if (error.kind == kit::IoKind::AlreadyExists)
      return std::unexpected(fmt::format("{}a folder named \"{}\" already exists there.", kCant, *trimmed));
    return std::unexpected("Can't rename the project folder: " + pr_os_text(error));
  }

  std::optional<workspace::ProjectIdentity> identity = project->identity;
  if (auto fresh = project_identity::capture_stat(new_path)) {
    fresh->root_commit = identity ? identity->root_commit : std::nullopt;
    identity = std::move(fresh);
  }
  workspace::repoint_project(*project, new_path, std::move(identity));
  project->name = *trimmed;
  workspace::Project answer = *project;
  workspace::mark_availability(copy);
  if (auto saved = save_in_place(*guard, std::move(copy)); !saved) {
    const bool rolled_back = project_identity::rename_folder(new_path, old_path, same).has_value();
    applog::error("project.rename_save_failed",
                  fmt::format("project_id={} rolled_back={} err={}", pr_id(project_id), rolled_back,
                              enginelog::escaped(saved.error().text())));
    return std::unexpected(std::string(kCant) + saved.error().text());
  }
  applog::info("project.renamed", fmt::format("project_id={} agents={}", pr_id(project_id), answer.agents.size()));
  return answer;
}

}  // namespace commands
