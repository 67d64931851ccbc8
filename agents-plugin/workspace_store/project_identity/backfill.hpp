// The identity backfill: a pass at start-up that fills in what the stored
// identities of the user's projects lack (birth time, root commit), taken
// from the folders they still sit in. Nothing is ever taken from another
// folder that now sits at a project's path: a field is anchored only when
// the folder shows the stored inode and the stored device (or, for the root
// commit, equal birth times). The backfill never creates an identity and
// never overwrites a present field.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/workspace_store/project_identity/candidates.hpp"
#include "agents-plugin/workspace_store/project_identity/identity.hpp"
#include "agents-plugin/workspace_store/app_store/state.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace project_identity {

// Whether `found` (a captured status) is the folder `stored` was taken from:
// the same inode, and the same device or both birth times present and equal.
bool same_stored_folder(const ProjectIdentity& stored, const ProjectIdentity& found);

// The available projects with an identity that lacks its birth time or its
// root commit, with their folders, in workspace order.
std::vector<ProjectFolder> backfill_candidates(const workspace::Workspace& ws);

// Reads each project's folder (identity_backfill_candidates: its status and
// its root commits) with no lock held; projects that gave nothing are dropped.
std::vector<BackfillCandidate> compute_backfill(std::span<const ProjectFolder> projects);

// Fills missing fields of the projects' identities as they stand in `ws` now
// (a project gone or without identity is skipped) from what their folders
// showed, only where the folder is the stored one, and answers how many
// fields were anchored.
std::size_t anchor_identities(workspace::Workspace& ws, const std::vector<BackfillCandidate>& found);

// The pass over `projects`: computes, then under the store's write guard
// anchors and, when anything was anchored, saves. Logs
// "project.identity_backfill" lock_failed, save_failed or anchored=<n>.
void run_identity_backfill(const store::AppHandle& app, store::AppState& state,
                           const std::vector<ProjectFolder>& projects);

// Looks at the in-memory workspace for a moment and, when there is work,
// starts the pass on a new thread and hands it back (joinable); none when
// there is no work. `app` and `state` must outlive the thread.
std::optional<std::thread> start_identity_backfill(const store::AppHandle& app, store::AppState& state);

// The same with the thread detached: the start-up's call, once per run.
void spawn_identity_backfill(const store::AppHandle& app, store::AppState& state);

}  // namespace project_identity
