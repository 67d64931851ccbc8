// Projects follow their folders: a folder renamed beside its old place is
// found again by its stored identity and the project re-pointed at it; a
// folder that vanished or came back flips the project's `available` flag; a
// project without identity gets one from its folder.
//
// heal_projects works on a list of records and touches no store;
// persist_project_repoints writes what it found through the store;
// project_live_reconcile runs both on the live workspace and tells the web
// interface. The start-up runs heal_projects on the freshly loaded workspace
// and hands the records to persist_project_repoints; the project watcher runs
// project_live_reconcile after folder events settle and when its periodic
// check finds a flag that no longer matches its folder.
//
// Every call reads folders and may start git: call them from plain threads,
// never an Asio thread, and hold no store lock around heal_projects.
#pragma once

#include <string>
#include <vector>

#include "agents-plugin/workspace_store/app_store/state.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"

namespace project_watch {

// One change heal_projects found.
struct ProjectRepoint {
  std::string project_id;
  std::string old_path;                  // the folder path the project had
  std::string new_path;                  // equal to old_path when only an identity was captured
  workspace::ProjectIdentity identity;   // the moved folder's, or the freshly captured one
};

// Marks every project available or not by whether its folder can be read
// (links followed), captures an identity for an existing folder without one,
// and looks beside a missing folder for the one its identity names
// (project_identity::find_moved), never taking a folder that another project
// holds or that an earlier project in the list was healed to. Changes
// `projects` in place and gives the changes in project order. Logs
// "project.healed project_id=<id> evidence=<inode+root-commit|inode-only>
// agents=<n>" and "project.heal_missed project_id=<id> reason=no-candidate".
std::vector<ProjectRepoint> heal_projects(std::vector<workspace::Project>& projects);

// Writes the records into the user's workspace under the store's write guard:
// a record applies to the project with its id whose path is still its old
// path (compared component by component); one whose project is gone or was
// pointed elsewhere meanwhile is dropped. Every project's `available` is then
// set from its folder. Saves only when a record applied; a failed save leaves
// the in-memory workspace as it was. Logs "project.reconcile" lock_failed,
// save_failed or persisted=<count>. No records: returns at once.
void persist_project_repoints(const store::AppHandle& app, store::AppState& state,
                              const std::vector<ProjectRepoint>& records);

// heal_projects on a copy of the live projects, then persist_project_repoints
// with its records; with none but a changed availability, the live projects'
// flags are set from their folders in memory only. When a project moved or a
// flag changed, logs "project.live_reconcile healed=<bool>
// availability_changed=<bool>" and emits "agents:workspace-changed" (no
// payload) through `emitter`; a failed emission logs
// "project.live_reconcile emit_failed err=<text>". Does nothing while the
// workspace is read-only for a newer schema (`state.newer_schema`).
void project_live_reconcile(const store::AppHandle& app, store::AppState& state, workspace_lock::Emitter& emitter);

}  // namespace project_watch
