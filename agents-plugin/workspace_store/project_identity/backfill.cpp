/*
 * Fills in the birth time and root commit that stored project identities lack, in phases that keep
 * slow work away from the store. Ids and paths are copied out under a short lock, then git and the
 * file system are read with no lock held. The results are applied under the write guard to the
 * workspace as it stands by then, so each is matched by id and checked against the stored folder
 * again. A save follows only when a field was really set.
 */
#include "agents-plugin/workspace_store/project_identity/backfill.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "engine/enginelog/escape.hpp"

namespace project_identity {

bool same_stored_folder(const ProjectIdentity& stored, const ProjectIdentity& found) {
  if (stored.ino != found.ino) return false;
  if (stored.dev == found.dev) return true;
  // A device number can change while the folder stays the same, so equal birth times stand in for
  // it. With inode 7 on both sides, devices 3 and 4 and births 5 and 5 this answers true; with
  // either birth absent it answers false.
  return stored.birth_ns && found.birth_ns && *stored.birth_ns == *found.birth_ns;
}

std::vector<ProjectFolder> backfill_candidates(const workspace::Workspace& ws) {
  std::vector<ProjectFolder> out;
  for (const workspace::Project& p : ws.projects) {
    if (!p.available || !p.identity) continue;
    if (p.identity->birth_ns && p.identity->root_commit) continue;
    out.push_back(ProjectFolder{p.id, std::filesystem::path(p.path)});
  }
  return out;
}

std::vector<BackfillCandidate> compute_backfill(std::span<const ProjectFolder> projects) {
  std::vector<BackfillCandidate> out;
  for (IdentityBackfillCandidates walk = identity_backfill_candidates(projects); auto found = walk.next();)
    out.push_back(std::move(*found));
  return out;
}

// Counts fields, not projects: one project that lacked both its root commit and its birth time
// adds 2.
std::size_t anchor_identities(workspace::Workspace& ws, const std::vector<BackfillCandidate>& found) {
  std::size_t anchored = 0;
  for (const BackfillCandidate& f : found) {
    for (workspace::Project& p : ws.projects) {
      if (p.id != f.project_id) continue;
      // Only what the stored folder shows: a root commit read from another
      // folder that now sits at the path would tie the identity to two folders.
      if (p.identity && f.identity) {
        ProjectIdentity& id = *p.identity;
        if (!id.root_commit && f.root_commit && same_stored_folder(id, *f.identity)) {
          id.root_commit = f.root_commit;
          ++anchored;
        }
        // Inode and device are compared directly here because the stored birth time is the missing
        // part, so it cannot vouch for a changed device number.
        if (!id.birth_ns && f.identity->birth_ns && f.identity->dev == id.dev && f.identity->ino == id.ino) {
          id.birth_ns = f.identity->birth_ns;
          ++anchored;
        }
      }
      break;
    }
  }
  return anchored;
}

void run_identity_backfill(const store::AppHandle& app, store::AppState& state,
                           const std::vector<ProjectFolder>& projects) {
  const std::vector<BackfillCandidate> found = compute_backfill(projects);
  if (found.empty()) return;
  // Taken only after compute_backfill has returned, since that starts git once per project and the
  // guard would be held for all that time.
  auto guard = store::lock_for_write(state, app);
  if (!guard) {
    applog::warn("project.identity_backfill", fmt::format("lock_failed err={}", enginelog::value(guard.error().message)));
    return;
  }
  const std::size_t anchored = anchor_identities(guard->workspace(), found);
  // Leaving before the save keeps the store file untouched when the folders had nothing new to
  // give.
  if (anchored == 0) return;
  if (auto saved = store::save(*guard); !saved) {
    applog::warn("project.identity_backfill", fmt::format("save_failed err={}", enginelog::value(saved.error().message)));
    return;
  }
  applog::info("project.identity_backfill", fmt::format("anchored={}", anchored));
}

std::optional<std::thread> start_identity_backfill(const store::AppHandle& app, store::AppState& state) {
  std::vector<ProjectFolder> projects;
  {
    // The lock ends with this block; the thread works on the copied ids and paths and never on
    // references into the workspace.
    auto ws = state.workspace.lock();
    projects = backfill_candidates(*ws);
  }
  if (projects.empty()) return std::nullopt;
  try {
    // The std::thread constructor throws std::system_error when no thread can be started. That is
    // logged and answered with none, so a caller cannot tell it from having no work.
    return std::thread(
        [&app, &state, projects = std::move(projects)] { run_identity_backfill(app, state, projects); });
  } catch (const std::system_error& e) {
    applog::warn("project.identity_backfill", fmt::format("spawn_failed err={}", enginelog::value(e.what())));
    return std::nullopt;
  }
}

void spawn_identity_backfill(const store::AppHandle& app, store::AppState& state) {
  // A std::thread destroyed while still joinable ends the process, so the handle must be detached
  // before it goes out of scope.
  if (auto thread = start_identity_backfill(app, state)) thread->detach();
}

}  // namespace project_identity
