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
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/workspace_store/project_identity/identity.hpp"
#include "agents-plugin/workspace_store/store/state.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace project_identity {

// A project whose identity lacks a field: what the snapshot showed of it.
struct BackfillItem {
  std::string project_id;
  std::filesystem::path path;
  ProjectIdentity stored;
};

// What the folder at an item's path showed; its root commit only when the
// folder is the stored one.
struct BackfillFound {
  std::string project_id;
  std::optional<ProjectIdentity> stat;
  std::optional<std::string> root_commit;
};

// Whether `found` (a captured status) is the folder `stored` was taken from:
// the same inode, and the same device or both birth times present and equal.
bool same_stored_folder(const ProjectIdentity& stored, const ProjectIdentity& found);

// The available projects with an identity that lacks its birth time or its
// root commit, in workspace order.
std::vector<BackfillItem> backfill_candidates(const workspace::Workspace& ws);

// Reads each item's folder (status, then git when it is the stored folder),
// with no lock held; items that gave nothing are dropped.
std::vector<BackfillFound> compute_backfill(const std::vector<BackfillItem>& items);

// Fills missing fields of the projects' identities as they stand in `ws` now
// (a project gone or without identity is skipped) and answers how many fields
// were anchored.
std::size_t anchor_identities(workspace::Workspace& ws, const std::vector<BackfillFound>& found);

// The pass over `items`: computes, then under the store's write guard
// anchors and, when anything was anchored, saves. Logs
// "project.identity_backfill" lock_failed, save_failed or anchored=<n>.
void run_identity_backfill(const store::AppHandle& app, store::AppState& state, const std::vector<BackfillItem>& items);

// Looks at the in-memory workspace for a moment and, when there is work,
// starts the pass on a new thread and hands it back (joinable); none when
// there is no work. `app` and `state` must outlive the thread.
std::optional<std::thread> start_identity_backfill(const store::AppHandle& app, store::AppState& state);

// The same with the thread detached: the start-up's call, once per run.
void spawn_identity_backfill(const store::AppHandle& app, store::AppState& state);

}  // namespace project_identity
