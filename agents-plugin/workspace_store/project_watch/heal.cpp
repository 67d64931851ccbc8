#include "agents-plugin/workspace_store/project_watch/heal.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/workspace_store/project_identity/identity.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/ops.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/path_within.hpp"

namespace project_watch {

namespace fs = std::filesystem;

namespace {

// A folder as the kernel names it, whatever path leads to it.
struct FolderKey {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend auto operator<=>(const FolderKey&, const FolderKey&) = default;
};

// What one stat of a project's path showed.
struct Seen {
  bool exists = false;
  FolderKey folder;
};

Seen look_at(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return {};
  return {true, {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}};
}

// The claim of a path: "/a/b/" holds the folder "/a/b", as the sibling
// listing names it.
fs::path claim_key(const std::string& path) {
  std::string text = path;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(std::move(text));
}

// Equal as paths: "/a/b/" and "/a//b" are "/a/b".
bool same_path(std::string_view a, std::string_view b) { return a == b || kit::same_path_as_written(a, b); }

}  // namespace

std::vector<ProjectRepoint> heal_projects(std::vector<workspace::Project>& projects) {
  std::vector<ProjectRepoint> records;
  // One stat per project serves both passes.
  std::vector<Seen> seen;
  seen.reserve(projects.size());
  bool searching = false;
  for (const workspace::Project& p : projects) {
    seen.push_back(look_at(p.path));
    searching = searching || (!seen.back().exists && p.identity);
  }

  // Claimed folders, by path for the sibling search and by device and inode
  // so that a folder reached under another path (a linked parent) is never
  // given to a second project either. Only a search needs them.
  std::set<fs::path> claimed;
  std::set<FolderKey> claimed_folders;
  if (searching) {
    for (std::size_t i = 0; i < projects.size(); ++i) {
      if (!seen[i].exists) continue;
      claimed.insert(claim_key(projects[i].path));
      claimed_folders.insert(seen[i].folder);
    }
  }

  for (std::size_t i = 0; i < projects.size(); ++i) {
    workspace::Project& p = projects[i];
    if (seen[i].exists) {
      p.available = true;
      if (!p.identity) {
        if (auto captured = project_identity::capture_stat(p.path)) {
          p.identity = *captured;
          records.push_back(ProjectRepoint{p.id, p.path, p.path, std::move(*captured)});
        }
      }
      continue;
    }
    if (!p.identity) {
      p.available = false;
      continue;
    }
    std::optional<project_identity::Moved> found;
    while ((found = project_identity::find_moved(p.path, *p.identity, claimed))) {
      const FolderKey key{found->identity.dev.bits, found->identity.ino};
      if (!claimed_folders.contains(key)) break;
      // Another project's folder under a second name.
      claimed.insert(found->path);
    }
    if (!found) {
      applog::info("project.heal_missed",
                   fmt::format("project_id={} reason=no-candidate", enginelog::value(p.id)));
      p.available = false;
      continue;
    }
    applog::info("project.healed",
                 fmt::format("project_id={} evidence={} agents={}", enginelog::value(p.id),
                             found->root_not_compared ? "inode-only" : "inode+root-commit", p.agents.size()));
    claimed.insert(found->path);
    claimed_folders.insert(FolderKey{found->identity.dev.bits, found->identity.ino});
    ProjectRepoint record{p.id, p.path, found->path.string(), found->identity};
    workspace::repoint_project(p, record.new_path, std::move(found->identity));
    records.push_back(std::move(record));
  }
  return records;
}

void persist_project_repoints(const store::AppHandle& app, store::AppState& state,
                              const std::vector<ProjectRepoint>& records) {
  if (records.empty()) return;
  auto guard = store::lock_for_write(state, app);
  if (!guard) {
    applog::warn("project.reconcile", "lock_failed err=" + enginelog::value(guard.error().text()));
    return;
  }
  workspace::Workspace& ws = guard->workspace();

  // Which project each record still applies to; a project gone or pointed
  // elsewhere since the heal keeps its newer state.
  std::vector<std::pair<workspace::Project*, const ProjectRepoint*>> applied;
  for (const ProjectRepoint& record : records) {
    for (workspace::Project& p : ws.projects) {
      if (p.id == record.project_id && same_path(p.path, record.old_path)) {
        applied.emplace_back(&p, &record);
        break;
      }
    }
  }
  if (applied.empty()) {
    workspace::mark_availability(ws);
    return;
  }

  // A refused save must not leave the live copy on paths the file lacks.
  std::vector<workspace::Project> before = ws.projects;
  for (auto& [project, record] : applied) workspace::repoint_project(*project, record->new_path, record->identity);
  workspace::mark_availability(ws);
  if (auto saved = store::save(*guard); !saved) {
    ws.projects = std::move(before);
    workspace::mark_availability(ws);
    applog::warn("project.reconcile", "save_failed err=" + enginelog::value(saved.error().text()));
    return;
  }
  applog::info("project.reconcile", fmt::format("persisted={}", applied.size()));
}

void project_live_reconcile(const store::AppHandle& app, store::AppState& state, workspace_lock::Emitter& emitter) {
  if (state.newer_schema.load() != 0) return;
  std::vector<workspace::Project> copy;
  {
    auto ws = state.workspace.lock();
    copy = ws->projects;
  }
  std::vector<bool> noted;
  noted.reserve(copy.size());
  for (const workspace::Project& p : copy) noted.push_back(p.available);

  const std::vector<ProjectRepoint> records = heal_projects(copy);

  bool availability_changed = false;
  for (std::size_t i = 0; i < copy.size(); ++i) {
    if (copy[i].available != noted[i]) availability_changed = true;
  }
  bool healed = false;
  for (const ProjectRepoint& r : records) healed = healed || !same_path(r.old_path, r.new_path);

  if (!records.empty()) {
    persist_project_repoints(app, state, records);
  } else if (availability_changed) {
    auto ws = state.workspace.lock();
    workspace::mark_availability(*ws);
  }
  if (!healed && !availability_changed) return;
  applog::info("project.live_reconcile",
               fmt::format("healed={} availability_changed={}", healed, availability_changed));
  if (auto sent = emitter.emit("agents:workspace-changed", std::nullopt); !sent) {
    applog::warn("project.live_reconcile", "emit_failed err=" + enginelog::value(sent.error()));
  }
}

}  // namespace project_watch
